// The BER parser and the agent's request handler on arbitrary datagrams.
// Every parsed tree is encoded again; what the encoder writes must parse and
// encode to the same bytes. Every answer must parse. The same bytes, as
// text, go through the object identifier reader and encoder.
//
// The agent is configured with the default community and a device OID; it
// reads no system name file and no interface.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "snmp/BER_tree.h"
#include "snmp/SNMP_agent.h"

namespace {

bool bytes_equal(const uint8_t *a, int na, const uint8_t *b, int nb)
{
    return na == nb && memcmp(a, b, static_cast<size_t>(na)) == 0;
}

// Encodes a parsed message; checks that the encoding is stable.
void round_trip(const uint8_t *data, size_t size)
{
    BER_tree_head *t = analyze_BER_tree(data, static_cast<int>(size));
    if (!t)
        return;
    uint8_t out[BER_WORK_SIZE];
    int n = build_BER_tree(t, out, sizeof out);
    free_BER_tree(t);
    if (n <= 0)
        return;
    BER_tree_head *again = analyze_BER_tree(out, n);
    if (!again)
        abort();
    uint8_t out2[BER_WORK_SIZE];
    int n2 = build_BER_tree(again, out2, sizeof out2);
    free_BER_tree(again);
    if (!bytes_equal(out, n, out2, n2))
        abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    char path[] = "/tmp/snmp_ber_fuzz.XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        abort();
    const char conf[] = "<snmp_conf><root_oid>1.3.6.1.4.1.40001</root_oid><remote_IP>127.0.0.1</remote_IP>"
                        "<device_oid>1.3.6.1.4.1.40001.1.2</device_oid>"
                        "<enterprise_oid>1.3.6.1.4.1.40001.9</enterprise_oid></snmp_conf>";
    if (write(fd, conf, sizeof conf - 1) != static_cast<ssize_t>(sizeof conf - 1))
        abort();
    close(fd);
    SNMP_agent_set_sources("", "");
    SNMP_agent_load_config(path);
    unlink(path);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 4 * SNMP_MSG_MAX)
        return 0;
    round_trip(data, size);

    uint8_t out[SNMP_MSG_MAX];
    int n = SNMP_agent_build_answer(&s_SNMP_agent, data, static_cast<int>(size), out, sizeof out);
    if (n > 0) {
        BER_tree_head *t = analyze_BER_tree(out, n);
        if (!t)
            abort();
        free_BER_tree(t);
    }

    std::string text(reinterpret_cast<const char *>(data), size);
    int arcs[SNMP_OID_MAX_ARCS];
    int count = analyze_oid_str(text.c_str(), arcs, SNMP_OID_MAX_ARCS);
    uint8_t oid[SNMP_OID_MAX_LEN];
    int len = build_BER_oid(arcs, count, oid, sizeof oid);
    if (len < 0 || len > static_cast<int>(sizeof oid))
        abort();
    return 0;
}
