/*
 * Reads the sub_config file's address elements into the flat list of SUB codes and prints that
 * list to stdout. Address indexes 6 to 8 are skipped regardless of content. Both loops stop once
 * SUB_MAX_CODES codes are stored, so any further channels are dropped without a message.
 */
#include "config/parse_sub_addr_config.h"

#include "common/xmalloc.h"
#include "config/conf_read.h"

sub_addr_conf_t *new_sub_addr_conf() { return checking_new<sub_addr_conf_t>(); }

void free_sub_addr_conf(sub_addr_conf_t *conf) { conf_free(conf); }

// Address indexes that carry no SUB source, whatever the file holds there.
static bool sub_addr_skipped(int i) { return i >= 6 && i <= 8; }

sub_addr_conf_t *analyze_sub_addr_conf(const char *path)
{
    conf_doc file(path, "sub_config", "Cann't set sub_config as xml root!\n");
    if (!file.doc)
        return nullptr;
    xml_doc_t *doc = file.doc;
    sub_addr_conf_t *c = new_sub_addr_conf();
    int addr_num = conf_count(doc, "address");
    // A count above SUB_MAX_ADDR - 1 is reported on stdout, and at most SUB_MAX_ADDR address
    // indexes are walked.
    if (addr_num > SUB_MAX_ADDR - 1) {
        fprintf_flush(stdout, "sub_addr_num error %d \r\n", addr_num);
        addr_num = SUB_MAX_ADDR;
    }
    int n = 0;
    for (int i = 0; i < addr_num && n < SUB_MAX_CODES; i++) {
        if (sub_addr_skipped(i))
            continue;
        int channels = conf_count(doc, "address[%d].channel", i);
        for (int j = 0; j < channels && n < SUB_MAX_CODES; j++) {
            int32_t channel = 0;
            conf_num(doc, CONF_HERE, CONF_ALARM, &channel, "address[%d].channel[%d]", i, j);
            // Channel 0 (or an empty one) and channels above 256 would give
            // codes of the neighbouring addresses.
            if (channel < 1 || channel > SUB_MAX_CHANNEL) {
                print_alarm();
                debug_print("address %d channel %d is outside 1..%d, skipped\n", i, channel,
                              SUB_MAX_CHANNEL);
                continue;
            }
            // Example: address 2, channel 5 gives 2 * 256 + 5 - 1 = 516; address 0, channel 1
            // gives code 0.
            c->code[n++] = i * SUB_MAX_CHANNEL + channel - 1;
        }
    }
    c->sub_num = n;
    return c;
}

void show_sub_addr_conf(const sub_addr_conf_t *c)
{
    if (!c)
        return;
    printf("------------------addres num:%d-----------------------\n", c->sub_num);
    // The second bound keeps the printing inside code even if sub_num holds more than
    // SUB_MAX_CODES.
    for (int i = 0; i < c->sub_num && i < SUB_MAX_CODES; i++)
        printf("channel:%d \r\n", c->code[i]);
    printf("------------------addres num: end-----------------------");
    fflush(stdout);
}
