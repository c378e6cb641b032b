// Generic type-length-value messages of the scrambling head-end interfaces:
// a 5-byte header (version, type, length) and a body of parameters, each a
// 2-byte type, a 2-byte length and the value, all big-endian.
#include "common/common.h"

#include <cstring>

namespace {

// Header is 1 byte of version, 2 of type and 2 of length; each parameter header is 2 bytes of type
// and 2 of length.
constexpr int TLV_HEADER = 5;
constexpr int TLV_PARAM_HEADER = 4;

struct tlv_name {
    const char *name;
    uint16_t type;
};

// Searched from the start by get_tlv_msg_type_name, so the first entry with a matching type wins.
constexpr tlv_name tlv_names[] = {
    // ECMG <-> SCS
    {"ECMG_SCS_channel_setup", 0x0001},
    {"ECMG_SCS_channel_test", 0x0002},
    {"ECMG_SCS_channel_status", 0x0003},
    {"ECMG_SCS_channel_close", 0x0004},
    {"ECMG_SCS_channel_error", 0x0005},
    {"ECMG_SCS_stream_setup", 0x0101},
    {"ECMG_SCS_stream_test", 0x0102},
    {"ECMG_SCS_stream_status", 0x0103},
    {"ECMG_SCS_stream_close_request", 0x0104},
    {"ECMG_SCS_stream_close_response", 0x0105},
    {"ECMG_SCS_stream_error", 0x0106},
    {"ECMG_SCS_CW_provision", 0x0201},
    {"ECMG_SCS_ECM_response", 0x0202},
    // EMMG <-> MUX
    {"EMMG_MUX_channel_setup", 0x0011},
    {"EMMG_MUX_channel_test", 0x0012},
    {"EMMG_MUX_channel_status", 0x0013},
    {"EMMG_MUX_channel_close", 0x0014},
    {"EMMG_MUX_channel_error", 0x0015},
    {"EMMG_MUX_stream_setup", 0x0111},
    {"EMMG_MUX_stream_test", 0x0112},
    {"EMMG_MUX_stream_status", 0x0113},
    {"EMMG_MUX_stream_close_request", 0x0114},
    {"EMMG_MUX_stream_close_response", 0x0115},
    {"EMMG_MUX_stream_error", 0x0116},
    {"EMMG_MUX_stream_BW_request", 0x0117},
    {"EMMG_MUX_stream_BW_allocation", 0x0118},
    {"EMMG_MUX_data_provision", 0x0211},
    // EIS <-> SCS
    {"EIS_SCS_channel_setup", 0x0401},
    {"EIS_SCS_channel_test", 0x0402},
    {"EIS_SCS_channel_status", 0x0403},
    {"EIS_SCS_channel_close", 0x0404},
    {"EIS_SCS_channel_error", 0x0405},
    {"EIS_SCS_channel_reset", 0x0406},
    {"EIS_SCS_SCG_provision", 0x0408},
    {"EIS_SCS_SCG_test", 0x0409},
    {"EIS_SCS_SCG_status", 0x040A},
    {"EIS_SCS_SCG_error", 0x040B},
    {"EIS_SCS_SCG_list_request", 0x040C},
    {"EIS_SCS_SCG_list_response", 0x040D},
};

// Counts failures for the life of the process; after 50 tlv_fail still returns -1 but stops
// printing alarms.
int tlv_failures = 0;

int tlv_fail()
{
    if (tlv_failures < 50) {
        tlv_failures++;
        print_alarm();
    }
    return -1;
}

// Big-endian read: bytes 0x01 0x02 give 0x0102.
uint16_t be16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

} // namespace

// Fills msg->params with pointers into data, so data must outlive any use of msg; bytes past the
// header plus message_length are ignored, and a 5-byte message with an empty body is rejected by
// len <= TLV_HEADER. Example: 01 00 01 00 06 00 0E 00 02 12 34 gives version 1, type 0x0001,
// length 6 and one parameter of type 0x000E, length 2, value 12 34.
int analyze_TLV(tlv_msg_t *msg, const uint8_t *data, int len)
{
    if (!msg || !data || len <= TLV_HEADER)
        return -1;
    msg->protocol_version = data[0];
    msg->message_type = be16(data + 1);
    msg->message_length = be16(data + 3);
    msg->param_count = 0;
    msg->param_index = 0;
    // Header errors return -1 directly without an alarm; only errors in the body go through
    // tlv_fail.
    if (len - TLV_HEADER < msg->message_length)
        return -1;
    // Offsets, so that no pointer is formed past the buffer.
    int pos = TLV_HEADER;
    // The check above keeps end within len, so every read below stays inside data.
    const int end = TLV_HEADER + msg->message_length;
    while (pos < end) {
        if (msg->param_count >= TLV_MAX_PARAMS)
            return tlv_fail();
        if (end - pos < TLV_PARAM_HEADER)
            return tlv_fail();
        tlv_param_t &p = msg->params[msg->param_count];
        p.parameter_type = be16(data + pos);
        p.parameter_length = be16(data + pos + 2);
        pos += TLV_PARAM_HEADER;
        // value is set before its length is checked, but on failure param_count is not advanced,
        // so the half-filled entry is not counted; the earlier complete parameters stay in msg
        // although the call returns -1.
        p.value = data + pos;
        if (end - pos < p.parameter_length)
            return tlv_fail();
        pos += p.parameter_length;
        msg->param_count++;
    }
    return 0;
}

// Returns the first parameter of that type; later duplicates can be reached only through
// next_tlv_param.
tlv_param_t *find_tlv_param(tlv_msg_t *msg, uint16_t type)
{
    if (!msg)
        return nullptr;
    for (int i = 0; i < msg->param_count; i++)
        if (msg->params[i].parameter_type == type)
            return &msg->params[i];
    return nullptr;
}

// Iterator over the parsed parameters: analyze_TLV and reset_tlv_param set param_index to 0, each
// call returns the next entry and advances, and null marks the end.
tlv_param_t *next_tlv_param(tlv_msg_t *msg)
{
    if (!msg || msg->param_index < 0 || msg->param_index >= msg->param_count)
        return nullptr;
    return &msg->params[msg->param_index++];
}

void reset_tlv_param(tlv_msg_t *msg)
{
    if (msg)
        msg->param_index = 0;
}

const char *get_tlv_msg_type_name(uint16_t type)
{
    for (const tlv_name &n : tlv_names)
        if (n.type == type)
            return n.name;
    return nullptr;
}

// param_name maps a parameter type to a name; when it is null or returns null the type prints in
// hex. shown numbers each dump across all calls.
void show_tlv_msg(const tlv_msg_t *msg, const char *(*param_name)(uint16_t type))
{
    static int shown = 0;
    if (!verbose_flag || !msg)
        return;
    debug_print("-------------------------------- %d\n", ++shown);
    debug_print("show message TLV\n");
    debug_print("protocol_version:0x%02x message_type:0x%04x message_length:%d\n", msg->protocol_version,
                msg->message_type, msg->message_length);
    const char *name = get_tlv_msg_type_name(msg->message_type);
    debug_print("\033[32m%s\033[0m\n", name ? name : "unknown");
    // The TLV_MAX_PARAMS bound keeps the loop inside the params array even if param_count is
    // larger.
    for (int i = 0; i < msg->param_count && i < TLV_MAX_PARAMS; i++) {
        const tlv_param_t &p = msg->params[i];
        const char *pn = param_name ? param_name(p.parameter_type) : nullptr;
        if (pn)
            debug_print("[%d] type:%s len:%d value:", i, pn, p.parameter_length);
        else
            debug_print("[%d] type:0x%04x len:%d value:", i, p.parameter_type, p.parameter_length);
        for (int k = 0; k < p.parameter_length; k++)
            debug_print(" %02x", p.value[k]);
        debug_print("\n");
    }
}

// Copies n bytes from the cursor into dst through copy_reversed and moves the cursor past them.
void read_be_bytes(const uint8_t **cursor, void *dst, int n)
{
    copy_reversed(dst, *cursor, n);
    *cursor += n;
}

// Writes the low n bytes of value, most significant first, by filling from the last position
// backwards: 0x0102 with n = 2 puts 0x02 at [1] and 0x01 at [0]; with n above 4 the leading bytes
// are 0.
void put_be_bytes(uint8_t **cursor, uint32_t value, int n)
{
    for (int i = n - 1; i >= 0; i--) {
        (*cursor)[i] = static_cast<uint8_t>(value);
        value >>= 8;
    }
    *cursor += n;
}

// length is both the written length field and the width of the value, so the value takes length
// bytes and the cursor moves 4 + length; only lengths 1 to 4 carry the whole value.
void put_tlv_int(uint8_t **cursor, uint16_t type, uint16_t length, uint32_t value)
{
    put_be_bytes(cursor, type, 2);
    put_be_bytes(cursor, length, 2);
    put_be_bytes(cursor, value, length);
}

// The caller must have room for 4 + length bytes; data is not read when length is 0.
void put_tlv_data(uint8_t **cursor, uint16_t type, uint16_t length, const void *data)
{
    put_be_bytes(cursor, type, 2);
    put_be_bytes(cursor, length, 2);
    if (length)
        memcpy(*cursor, data, length);
    *cursor += length;
}
