// The control commands of fpga_emu_ctl: one handler per command, found by
// name in one table that also gives the help text.
#include "emu/emu_model_impl.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>

namespace {

using ctl_args = std::vector<std::string>;

// Two lowercase hex digits per byte, with a newline after every 32nd byte and after the last one;
// an empty image gives an empty string.
std::string hex_image(const std::vector<uint8_t> &img)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < img.size(); i++) {
        s += d[img[i] >> 4];
        s += d[img[i] & 15];
        if (i % 32 == 31 || i + 1 == img.size())
            s += '\n';
    }
    return s;
}

// Pairs hex digits into bytes, high nibble first, and skips whitespace anywhere, even inside a
// pair: "0a 1 B" gives 0x0a and 0x1b. Any other character, or an odd digit count, returns false;
// bytes parsed before the failure stay in out.
bool parse_hex(const std::string &text, std::vector<uint8_t> *out)
{
    int nib = -1;
    for (char ch : text) {
        int v;
        if (ch >= '0' && ch <= '9')
            v = ch - '0';
        else if (ch >= 'a' && ch <= 'f')
            v = ch - 'a' + 10;
        else if (ch >= 'A' && ch <= 'F')
            v = ch - 'A' + 10;
        else if (isspace(static_cast<unsigned char>(ch)))
            continue;
        else
            return false;
        // nib holds a pending high nibble, or -1 when the next digit starts a new byte.
        if (nib < 0) {
            nib = v;
        } else {
            out->push_back(static_cast<uint8_t>(nib << 4 | v));
            nib = -1;
        }
    }
    return nib < 0;
}

// "name" or "name[i]"; index -1 when absent.
bool split_name(const std::string &s, std::string *name, int64_t *index)
{
    // "lock[3]" gives name lock and index 3. An opening bracket without a closing bracket at the
    // end, or an index that does not parse or is negative, fails.
    size_t b = s.find('[');
    if (b == std::string::npos) {
        *name = s;
        *index = -1;
        return true;
    }
    if (s.back() != ']')
        return false;
    *name = s.substr(0, b);
    return emu_parse_int(s.substr(b + 1, s.size() - b - 2), index) && *index >= 0;
}

template <class T>
bool set_array(T *arr, int64_t count, int64_t index, int64_t v, bool *flags = nullptr)
{
    // A negative index means every element: with index -1, set-word bitrate 5 sets all 128
    // entries. An explicit index must be below count. flags, when given, marks each element
    // written.
    if (index >= count)
        return false;
    for (int64_t i = index < 0 ? 0 : index; i < (index < 0 ? count : index + 1); i++) {
        arr[i] = static_cast<T>(v);
        if (flags)
            flags[i] = true;
    }
    return true;
}

int ctl_error(std::string *out, const std::string &text)
{
    *out = "error: " + text + "\n";
    return 1;
}

int ctl_table(emu_model *m, const ctl_args &argv, std::string *out)
{
    int64_t id, port = 0;
    // PORT defaults to 0 when omitted.
    if (argv.size() < 2 || !emu_parse_int(argv[1], &id) || (argv.size() > 2 && !emu_parse_int(argv[2], &port)))
        return ctl_error(out, "usage: table ID [PORT]");
    // The image belongs to the model, so set-table below changes the table in place through this
    // same pointer.
    std::vector<uint8_t> *img = emu_table_image(m, id, port);
    if (!img)
        return ctl_error(out, "no such table or port");
    *out = hex_image(*img);
    return 0;
}

int ctl_set_table(emu_model *m, const ctl_args &argv, std::string *out)
{
    int64_t id, port;
    std::vector<uint8_t> bytes;
    if (argv.size() != 4 || !emu_parse_int(argv[1], &id) || !emu_parse_int(argv[2], &port))
        return ctl_error(out, "usage: set-table ID PORT HEX");
    std::vector<uint8_t> *img = emu_table_image(m, id, port);
    if (!img)
        return ctl_error(out, "no such table or port");
    // The table and port are checked before the hex text, so a bad ID is reported first. Parsing
    // goes into a local vector, so a failure leaves the table unchanged.
    if (!parse_hex(argv[3], &bytes))
        return ctl_error(out, "bad hexadecimal text");
    if (bytes.size() > img->size())
        return ctl_error(out, "image longer than the table (" + std::to_string(img->size()) + " bytes)");
    // Bytes are copied from offset 0; a shorter image leaves the table's remaining bytes as they
    // were.
    std::copy(bytes.begin(), bytes.end(), img->begin());
    return 0;
}

int ctl_regs(emu_model *m, const ctl_args &, std::string *out)
{
    // Each setting keeps its history of written values; the last one is shown as the current
    // value.
    for (const auto &[name, hist] : m->settings) {
        *out += name + " = " + hist.back() + " [history:";
        for (const std::string &v : hist)
            *out += " " + v;
        *out += "]\n";
    }
    char line[64];
    // 0x%08x prints the capability word as eight hex digits, zero-padded.
    snprintf(line, sizeof line, "capability = 0x%08x\n", m->hw_info);
    *out += line;
    *out += "logic_loaded = " + std::to_string(m->logic_loaded) + "\n";
    return 0;
}

int ctl_log(emu_model *m, const ctl_args &argv, std::string *out)
{
    std::string filter = argv.size() > 1 ? argv[1] : "";
    for (const std::string &l : m->log) {
        if (!filter.empty()) {
            // Field 3 is the code name, field 4 its number.
            size_t a = l.find(' '), b = l.find(' ', a + 1), c = l.find(' ', b + 1), d = l.find(' ', c + 1);
            // With a filter, a line is kept when the filter equals either the code name or the
            // code number, so "log 12" and "log NAME" both work.
            if (l.compare(b + 1, c - b - 1, filter) != 0 && l.compare(c + 1, d - c - 1, filter) != 0)
                continue;
        }
        *out += l + "\n";
    }
    return 0;
}

int ctl_set_word(emu_model *m, const ctl_args &argv, std::string *out)
{
    std::string name;
    int64_t index, v;
    if (argv.size() != 3 || !split_name(argv[1], &name, &index) || !emu_parse_int(argv[2], &v))
        return ctl_error(out, "usage: set-word NAME[[INDEX]] VALUE");
    bool ok;
    // lock alone also marks each written entry in lock_set; capability is a single word and takes
    // no index.
    if (name == "lock")
        ok = set_array(m->lock, EMU_SCAN_CHANNELS, index, v, m->lock_set);
    else if (name == "status")
        ok = set_array(m->status, 16, index, v);
    else if (name == "bitrate")
        ok = set_array(m->bitrate, 128, index, v);
    else if (name == "out_bitrate")
        ok = set_array(m->out_bitrate, FPGA_MAX_PORTS, index, v);
    else if (name == "capability" && index < 0) {
        m->hw_info = static_cast<uint32_t>(v);
        ok = true;
    } else
        return ctl_error(out, "unknown word " + name);
    // The only failure left here comes from set_array, an index at or past the array length.
    return ok ? 0 : ctl_error(out, "index out of range");
}

// The faults in force and the table writes refused so far.
std::string fault_list(const emu_model *m)
{
    std::string s = "bad-sync " + std::to_string(m->inject_bad_sync) + "\ndrop " + std::to_string(m->inject_drop) +
                    "\nsilent";
    for (size_t pid = 0; pid < m->silent.size(); pid++)
        if (m->silent.test(pid))
            s.append(" ").append(std::to_string(pid));
    s += "\ntable-write";
    // The table-write fault is listed only while writes remain to be refused; the refused count
    // below is kept even after the fault runs out.
    if (m->fail_left > 0)
        s.append(" ").append(std::to_string(m->fail_table)).append(" count ").append(std::to_string(m->fail_left))
            .append(" after ").append(std::to_string(m->fail_after));
    else
        s += " off";
    s += "\nrefused-table-writes " + std::to_string(m->refused_table_writes) + "\nreg-write";
    if (m->fail_reg_left > 0)
        s.append(" ")
            .append(m->fail_reg == EMU_REG_ANY ? std::string("any") : std::to_string(m->fail_reg))
            .append(" count ")
            .append(std::to_string(m->fail_reg_left))
            .append(" after ")
            .append(std::to_string(m->fail_reg_after));
    else
        s += " off";
    return s + "\nrefused-reg-writes " + std::to_string(m->refused_reg_writes) + "\n";
}

void clear_table_write_fault(emu_model *m)
{
    m->fail_table = -1;
    m->fail_after = m->fail_left = 0;
}

void clear_reg_write_fault(emu_model *m)
{
    m->fail_reg = -1;
    m->fail_reg_after = m->fail_reg_left = 0;
}

// Parses "ID [COUNT [AFTER]]" from argv[2]; id_ok checks ID.
bool parse_fault(const ctl_args &argv, int64_t *id, int64_t *count, int64_t *after, bool (*id_ok)(const std::string &, int64_t *))
{
    *count = 1;
    *after = 0;
    // argv[0] is inject and argv[1] the fault kind, so the ID is argv[2]; COUNT defaults to 1 and
    // AFTER to 0. emu_valid_index against INT_MAX keeps both within int before the callers cast
    // them.
    return argv.size() >= 3 && argv.size() <= 5 && id_ok(argv[2], id) &&
           (argv.size() <= 3 || (emu_parse_int(argv[3], count) && emu_valid_index(*count, INT_MAX))) &&
           (argv.size() <= 4 || (emu_parse_int(argv[4], after) && emu_valid_index(*after, INT_MAX)));
}

bool table_id(const std::string &s, int64_t *id) { return emu_parse_int(s, id); }

// A register group 0..255, or "any".
bool reg_id(const std::string &s, int64_t *id)
{
    // "any" maps to EMU_REG_ANY; any other ID must be a register group below 256.
    if (s == "any") {
        *id = EMU_REG_ANY;
        return true;
    }
    return emu_parse_int(s, id) && emu_valid_index(*id, 256);
}

// reg-write ID [COUNT [AFTER]]: AFTER register writes of group ID (any: of
// every register setting request) pass, then COUNT (default 1) are refused.
int inject_reg_write(emu_model *m, const ctl_args &argv, std::string *out)
{
    // "off" is recognised only as the sole word after reg-write.
    if (argv.size() == 3 && argv[2] == "off") {
        clear_reg_write_fault(m);
        return 0;
    }
    int64_t id, count, after;
    if (!parse_fault(argv, &id, &count, &after, reg_id))
        return ctl_error(out, "usage: inject reg-write ID|any [COUNT [AFTER]] | inject reg-write off");
    // A COUNT of 0 disables the fault entirely: the group becomes -1 and AFTER becomes 0.
    m->fail_reg = count ? id : -1;
    m->fail_reg_left = static_cast<int>(count);
    m->fail_reg_after = count ? static_cast<int>(after) : 0;
    return 0;
}

// table-write ID [COUNT [AFTER]]: AFTER writes of table ID pass, then COUNT
// (default 1) are refused.
int inject_table_write(emu_model *m, const ctl_args &argv, std::string *out)
{
    if (argv.size() == 3 && argv[2] == "off") {
        clear_table_write_fault(m);
        return 0;
    }
    int64_t id, count, after;
    if (!parse_fault(argv, &id, &count, &after, table_id))
        return ctl_error(out, "usage: inject table-write ID [COUNT [AFTER]] | inject table-write off");
    // The table must exist at port 0 to be accepted as a fault target.
    if (!emu_table_image(m, id, 0))
        return ctl_error(out, "no such table");
    // A COUNT of 0 disables the fault, as for register writes.
    m->fail_table = count ? id : -1;
    m->fail_left = static_cast<int>(count);
    m->fail_after = count ? static_cast<int>(after) : 0;
    return 0;
}

int ctl_inject(emu_model *m, const ctl_args &argv, std::string *out)
{
    int64_t v = 0;
    std::string what = argv.size() > 1 ? argv[1] : "";
    // has is computed for every kind, but only the numeric kinds use it; table-write and reg-write
    // parse their own words. The value must be from 0 to INT_MAX.
    bool has = argv.size() > 2 && emu_parse_int(argv[2], &v) && v >= 0 && v <= INT_MAX;
    if (what.empty())
        *out = fault_list(m);
    else if (what == "table-write")
        return inject_table_write(m, argv, out);
    else if (what == "reg-write")
        return inject_reg_write(m, argv, out);
    else if (what == "bad-sync" && has)
        m->inject_bad_sync = static_cast<int>(v);
    else if (what == "drop" && has)
        m->inject_drop = static_cast<int>(v);
    else if (what == "silent" && has && v < 8192)
        m->silent.set(static_cast<size_t>(v));
    else if (what == "unsilent" && has && v < 8192)
        m->silent.reset(static_cast<size_t>(v));
    else if (what == "clear") {
        // clear removes the faults in force but keeps the refused-write counters, which only reset
        // sets back to 0.
        m->inject_bad_sync = m->inject_drop = 0;
        m->silent.reset();
        clear_table_write_fault(m);
        clear_reg_write_fault(m);
    } else
        return ctl_error(out, "usage: inject [bad-sync N | drop N | silent PID | unsilent PID | clear], "
                              "inject table-write ID [COUNT [AFTER]] | off, inject reg-write ID|any [COUNT [AFTER]] | off");
    return 0;
}

int ctl_map_ip(emu_model *m, const ctl_args &argv, std::string *out)
{
    int64_t port, n;
    unsigned a, b, c, d;
    char tail;
    if (argv.size() != 4 || sscanf(argv[1].c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) != 4 || a > 255 ||
        b > 255 || c > 255 || d > 255 || !emu_parse_int(argv[2], &port) || !emu_valid_index(port, 0x10000) ||
        !emu_parse_int(argv[3], &n) || !emu_valid_index(n, EMU_IP_INPUTS))
        return ctl_error(out, "usage: map-ip ADDR PORT N");
    m->ip_map[{a << 24 | b << 16 | c << 8 | d, static_cast<int>(port)}] = static_cast<int>(n);
    return 0;
}

int ctl_units(emu_model *m, const ctl_args &, std::string *out)
{
    for (const auto &[p, count] : m->port_units)
        *out += "port " + std::to_string(p) + " " + std::to_string(count) + "\n";
    for (const auto &[o, count] : m->ip_out_units)
        *out += "ip_out " + std::to_string(o) + " " + std::to_string(count) + "\n";
    *out += "rejected " + std::to_string(m->rejected_units) + "\n";
    return 0;
}

int ctl_reset(emu_model *m, const ctl_args &, std::string *)
{
    emu_reset_tables(m);
    m->settings.clear();
    m->log.clear();
    memset(m->lock, 0, sizeof m->lock);
    memset(m->lock_set, 0, sizeof m->lock_set);
    memset(m->out_bitrate, 0, sizeof m->out_bitrate);
    memset(m->bitrate, 0, sizeof m->bitrate);
    memset(m->status, 0, sizeof m->status);
    // The capability goes back to its starting value rather than to 0, and logic_total -1 marks no
    // logic load as under way.
    m->hw_info = m->hw_info_start;
    m->logic_total = -1;
    m->logic_received = 0;
    m->logic_loaded = 0;
    m->inject_bad_sync = m->inject_drop = 0;
    m->silent.reset();
    clear_table_write_fault(m);
    m->refused_table_writes = 0;
    clear_reg_write_fault(m);
    m->refused_reg_writes = 0;
    m->ip_map.clear();
    m->scan_src = -1;
    for (emu_channel &c : m->chan) {
        // The PID set and the section filter are cleared before emu_channel_reset, so that reset
        // sees a channel with nothing selected.
        c.pids.reset();
        c.section_filter = 0;
        emu_channel_reset(m, c);
    }
    m->port_units.clear();
    m->ip_out_units.clear();
    m->rejected_units = 0;
    return 0;
}

// Loads, replaces or stops an input while the programs read it.
int ctl_input(emu_model *m, const ctl_args &argv, std::string *out)
{
    int64_t n;
    if (argv.size() != 3 || !emu_parse_int(argv[1], &n))
        return ctl_error(out, "usage: input N FILE[:loop][:rate=BITS_PER_S] | input N stop");
    bool ip;
    int index;
    // n counts the ASI inputs first, then the IP inputs; the call returns the source together with
    // its kind and its index within that kind.
    emu_source *s = emu_input_by_number(m, n, &ip, &index);
    if (!s)
        return ctl_error(out, "no input " + argv[1] + " (" + std::to_string(emu_asi_inputs(m)) + " ASI inputs, then " +
                                  std::to_string(EMU_IP_INPUTS) + " IP inputs)");
    if (argv[2] == "stop") {
        emu_input_stop(m, s);
        return 0;
    }
    std::string err;
    // Any word other than stop is passed as the FILE[:loop][:rate=B] specification, and the
    // model's own error text is returned.
    if (emu_model_add_input(m, ip, index, argv[2].c_str(), &err) != 0)
        return ctl_error(out, err);
    return 0;
}

// Declared ahead because k_commands names it, while its body reads k_commands.
int ctl_help(emu_model *, const ctl_args &, std::string *out);

// One command line: run gets the full argv, name included, and writes its reply to out. usage and
// what form the help line; an empty what prints the usage alone.
struct ctl_command {
    const char *name;
    int (*run)(emu_model *m, const ctl_args &argv, std::string *out);
    const char *usage;
    const char *what;
};

// Lookup takes the first entry whose name matches, so the three inject entries all run ctl_inject
// and differ only in their help lines. The newline and spaces inside some what texts continue them
// at column 29.
constexpr ctl_command k_commands[] = {
    {"table", ctl_table, "table ID [PORT]", "table image as hexadecimal, 32 bytes a line"},
    {"set-table", ctl_set_table, "set-table ID PORT HEX", "replace a table image from byte 0"},
    {"regs", ctl_regs, "regs", "setting words: NAME = LAST [history: ...]"},
    {"log", ctl_log, "log [CODE]", "request log: t_us program code args -> result"},
    {"set-word", ctl_set_word, "set-word NAME[[I]] VALUE", "lock, status, bitrate, out_bitrate, capability"},
    {"inject", ctl_inject, "inject [bad-sync N | drop N | silent PID | unsilent PID | clear]",
     "scan faults; alone: the faults in force, writes refused"},
    {"inject", ctl_inject, "inject table-write ID [COUNT [AFTER]] | off",
     "refuse COUNT (1) writes of table ID, leaving it as it is,\n"
     "                             once AFTER (0) more have passed; off clears"},
    {"inject", ctl_inject, "inject reg-write ID|any [COUNT [AFTER]] | off",
     "refuse COUNT (1) writes of register group ID (any: every\n"
     "                             register setting), once AFTER (0) more have passed"},
    {"map-ip", ctl_map_ip, "map-ip ADDR PORT N", "scan source (ADDR, PORT) reads IP input N"},
    {"units", ctl_units, "units", "units accepted per port and IP output"},
    {"reset", ctl_reset, "reset", "tables, words, log and faults back to the start"},
    {"input", ctl_input, "input N FILE[:loop][:rate=B] | input N stop",
     "feed input N from FILE from its start, or stop it;\n"
     "                             N counts the ASI inputs, then the IP inputs"},
    {"help", ctl_help, "help", ""},
};

int ctl_help(emu_model *, const ctl_args &, std::string *out)
{
    *out = "commands:\n";
    for (const ctl_command &c : k_commands) {
        if (strcmp(c.name, "help") == 0)
            continue;
        char line[128];
        // A usage under 27 characters is padded so that what starts at column 29; a longer usage
        // puts what on the next line, indented 29 spaces.
        if (*c.what && strlen(c.usage) < 27)
            snprintf(line, sizeof line, "  %-27s", c.usage);
        else if (*c.what)
            snprintf(line, sizeof line, "  %s\n%29s", c.usage, "");
        else
            snprintf(line, sizeof line, "  %s", c.usage);
        *out += std::string(line) + c.what + "\n";
    }
    return 0;
}

} // namespace

int emu_model_ctl(emu_model *m, const std::vector<std::string> &argv, std::string *out)
{
    out->clear();
    // An empty command line returns the help text but still reports 1, the same value as an error.
    if (argv.empty()) {
        ctl_help(m, argv, out);
        return 1;
    }
    // A linear search by name; the handler's result is returned as is: 0 on success, 1 with an
    // "error: " text.
    for (const ctl_command &c : k_commands)
        if (argv[0] == c.name)
            return c.run(m, argv, out);
    return ctl_error(out, "unknown command " + argv[0] + " (try help)");
}
