// PSI/SI XML document to prepared TS file.
#include "psigen/xml2ts_parse.h"

#include <cctype>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/xmalloc.h"
#include "psi/psi_tables.h"
#include "psigen/section_packer.h"
#include "psigen/ts_memfile.h"
#include "psigen/xml2ts_eit_list.h"

namespace {

// Size of the static buffer that xml2ts_parse_descriptor fills; parsing stops at DESC_MAX_BYTES,
// so no more than 255 of these bytes are ever written.
constexpr int DESC_BUF_SIZE = 1024;
constexpr int DESC_MAX_BYTES = 255;   // descriptor_length is one byte

// The element name is a slice of the document text, so it is compared through xml_str_slice_cmp; a
// result of 0 means the names are equal.
bool name_is(const xml_node_t *n, const char *name) { return xml_str_slice_cmp(name, &n->name) == 0; }

// Returns the first direct child with that element name, in document order, or null when the
// parent is null or nothing matches; unlike each_child, it leaves the relative root alone.
xml_node_t *first_child(xml_node_t *parent, const char *name)
{
    if (!parent)
        return nullptr;
    list_for_each(pos, &parent->child) {
        xml_node_t *c = list_entry(pos, xml_node_t, sibling);
        if (name_is(c, name))
            return c;
    }
    return nullptr;
}

// Calls f(child) for every child element of parent named name, with the relative root on
// that child; the relative root is put back afterwards.
template <class F>
void each_child(xml_doc_t *doc, xml_node_t *parent, const char *name, F f)
{
    if (!parent)
        return;
    // Saved before the loop so that the caller's field lookups read from the parent again
    // afterwards, even when no child matched.
    xml_node_t *saved = xml_get_relative_root(doc);
    list_for_each(pos, &parent->child) {
        xml_node_t *c = list_entry(pos, xml_node_t, sibling);
        if (!name_is(c, name))
            continue;
        // The reads made inside f resolve against this child, so NUM and loop_node called in the
        // callback see the child's own elements.
        xml_put_relative_root(doc, c);
        f(c);
    }
    // Every call restores its own saved root, so each_child calls nested inside f undo their
    // changes in the right order.
    xml_put_relative_root(doc, saved);
}

// Reads the child elements of the relative root as numbers; a missing element prints an
// Alarm line naming the parser and gives the fallback.
struct field_reader {
    // Document whose current relative root all lookups resolve against.
    xml_doc_t *doc;
    // Function name printed in Alarm lines, so a missing field can be traced to the parser that
    // read it.
    const char *fun;

    // The name goes in as a "%s" argument, so it is never taken as a format. silent only
    // suppresses the Alarm line; a missing element still gives null.
    const char *text(const char *name, int line, bool silent = false) const
    {
        const char *t = xml_get_node_content("%s", doc, name);
        if (!t && !silent)
            print_alarm_at(line, fun, __FILE__);
        return t;
    }
    // A missing element gives the fallback; a present one is converted by xml2ts_get_num, which
    // truncates to int, so the long never holds more than an int range.
    long num(const char *name, int line, long fallback = 0) const
    {
        const char *t = text(name, line);
        return t ? xml2ts_get_num(t) : fallback;
    }
    // Same as num but through xml2ts_get_llnum, for fields wider than 32 bits such as an EIT
    // start_time.
    uint64_t llnum(const char *name, int line, uint64_t fallback = 0) const
    {
        const char *t = text(name, line);
        return t ? xml2ts_get_llnum(t) : fallback;
    }
    // Attribute of a node; Alarm line when missing.
    long attr(xml_node_t *node, const char *name, int line, long fallback = 0) const
    {
        // Reads an attribute of the given node rather than a child of the relative root.
        const char *t = xml_node_attri_str(node, name);
        if (!t) {
            print_alarm_at(line, fun, __FILE__);
            return fallback;
        }
        return xml2ts_get_num(t);
    }
};

// The macros pass the line of the call site, so the Alarm names the field's place in this file;
// the ## form drops the comma when no fallback is given.
#define NUM(r, name, ...) (r).num(name, __LINE__, ##__VA_ARGS__)
#define LLNUM(r, name, ...) (r).llnum(name, __LINE__, ##__VA_ARGS__)

// Every Descriptor child of loop: add(tag, length, bytes).
template <class Add>
void read_descriptors(const field_reader &r, xml_node_t *loop, Add add)
{
    // tag is kept across descriptors: a Descriptor without a tag attribute reuses the previous tag
    // and prints an Alarm, e.g. tags 0x48 then missing gives 0x48 twice.
    int tag = 0;
    each_child(r.doc, loop, "Descriptor", [&](xml_node_t *d) {
        tag = static_cast<int>(r.attr(d, "tag", __LINE__, tag)) & 0xFF;
        int len = 0;
        // The bytes live in xml2ts_parse_descriptor's static buffer and are overwritten by the
        // next descriptor, so add has to take them before the next iteration.
        const uint8_t *bytes = xml2ts_parse_descriptor(&len, r.doc);
        // len is never above DESC_MAX_BYTES (255), so it fits in the one-byte length.
        add(static_cast<uint8_t>(tag), static_cast<uint8_t>(len), bytes);
    });
}

// The loop element below the relative root; Alarm line when missing and not silent.
xml_node_t *loop_node(const field_reader &r, const char *name, int line, bool silent)
{
    // Only direct children of the current relative root are searched, so the caller must have set
    // the root to the section or entry that holds the loop.
    xml_node_t *n = first_child(xml_get_relative_root(r.doc), name);
    if (!n && !silent)
        print_alarm_at(line, r.fun, __FILE__);
    return n;
}

// Maps present/following actual and schedule actual (0x50-0x5F) to 0x4E, and the "other" forms
// (0x60-0x6F) to 0x4F; e.g. 0x57 gives 0x4E. Any other id gives -1, and its events are not filed
// in the p/f list.
int pf_table_id(int table_id)
{
    if (table_id == 0x4E || (table_id >= 0x50 && table_id <= 0x5F))
        return 0x4E;
    if (table_id == 0x4F || (table_id >= 0x60 && table_id <= 0x6F))
        return 0x4F;
    return -1;
}

// Generates the one-event p/f section of an entry.
void xml2ts_eit_gen_section(eit_table *one, int table_id, eit_pf_section *entry)
{
    // The table passed in holds exactly one event, so at most one section is expected back.
    psi_section *s = eit_sections_generate(one, table_id);
    if (s) {
        // section_length leaves out the three bytes before it (table_id and the length field), so
        // the copy is three bytes longer; e.g. section_length 42 copies 45 bytes.
        int len = s->section_length + 3;
        entry->section = static_cast<uint8_t *>(checking_malloc(len));
        memcpy(entry->section, s->data, len);
        entry->section_length = s->section_length;
    }
    // The generated chain is released here once it has been copied; the entry keeps only its own
    // copy.
    psi_sections_delete(s);
    // The temporary table is emptied in every case; when generation gave nothing, entry->section
    // is left as eit_pf_section_new set it.
    eit_empty(one);
}

// Frees the document when xml2ts_parse leaves its scope, so each early return also releases it.
struct doc_owner {
    xml_doc_t *doc;
    ~doc_owner() { xml_free_doc(doc); }
};

// Marks the list busy for as long as the object lives and clears the mark when the scope ends,
// including on early exit from that scope.
struct busy_mark {
    eit_pf_list *list;
    explicit busy_mark(eit_pf_list *l) : list(l) { list->busy = 1; }
    ~busy_mark() { list->busy = 0; }
};

// Writes a generated chain of sections on pid and frees it.
int write_and_free(int pid, psi_section *sections, FILE *out,
                   int (*write)(int, psi_section *, FILE *) = write_sections_ts)
{
    int rc = write(pid, sections, out);
    psi_sections_delete(sections);
    return rc;
}

}  // namespace

// ---- Numbers and descriptors -------------------------------------------------------

int xml2ts_get_num(const char *text)
{
    // Base 0 lets the text pick its base: "0x100" gives 256, "010" gives 8 (octal), "100" gives
    // 100. Null gives 0, and the result is truncated to int.
    return text ? static_cast<int>(strtol(text, nullptr, 0)) : 0;
}

// Only a 0x or 0X prefix means hexadecimal, and anything else is read as signed decimal, so unlike
// xml2ts_get_num, "010" gives 10. A failed scan gives 0.
uint64_t xml2ts_get_llnum(const char *text)
{
    if (!text)
        return 0;
    unsigned long long v = 0;
    int n;
    if (text[0] == '0' && text[1] == 'x')
        n = sscanf(text, "0x%llx", &v);
    else if (text[0] == '0' && text[1] == 'X')
        n = sscanf(text, "0X%llx", &v);
    else
        n = sscanf(text, "%lld", reinterpret_cast<long long *>(&v));
    return n == 1 ? static_cast<uint64_t>(v) : 0;
}

// Reads descriptor_length and descriptor_data.text below the relative root. On entry *len is the
// expected length used when descriptor_length is missing; on return it holds the bytes actually
// parsed. Every call returns the same static buffer.
const uint8_t *xml2ts_parse_descriptor(int *len, xml_doc_t *doc)
{
    static uint8_t buf[DESC_BUF_SIZE];
    field_reader r{doc, "xml2ts_parse_descriptor"};
    // The caller's *len counts only as a fallback; descriptor_length, when present, replaces it.
    int expected = len ? *len : 0;
    if (const char *t = r.text("descriptor_length", __LINE__))
        expected = xml2ts_get_num(t);
    const char *text = xml_get_node_content("descriptor_data.text", doc);
    int n = 0;
    bool over = false;
    if (text) {
        const char *p = text;
        while (isspace(static_cast<unsigned char>(*p)))
            ++p;
        // Runs of hexadecimal digits, one separator character between them; reading ends
        // at the end of the text or at anything that is not a number.
        while (*p) {
            if (!isxdigit(static_cast<unsigned char>(*p)))
                break;
            // A descriptor can carry no more than 255 bytes, so reading stops there and the
            // warning below is printed.
            if (n == DESC_MAX_BYTES) {
                over = true;
                break;
            }
            char *end;
            // strtoul takes a whole run of hex digits and only the low byte is kept: "1F 2A" gives
            // 0x1F 0x2A, while "123" gives the single byte 0x23.
            unsigned long v = strtoul(p, &end, 16);
            buf[n++] = static_cast<uint8_t>(v & 0xFF);
            p = end;
            if (!*p)
                break;
            // Exactly one separator character is skipped, then any whitespace, so "1F,2A" gives
            // two bytes, but "1F,,2A" stops at the second comma.
            ++p;
            while (isspace(static_cast<unsigned char>(*p)))
                ++p;
        }
    }
    if (over) {
        const char *name = xml_get_node_content("descriptor_tag_name", doc);
        debug_print("--Warning!!!xml2ts_parse_util Cann't parse tag:%s\n", name ? name : "");
    }
    // A mismatch only prints a warning; the count of bytes parsed is what the caller gets.
    if (n != expected) {
        const char *name = xml_get_node_content("descriptor_tag_name", doc);
        debug_print("----Warning!!!xml2ts_parse_util Cann't parse tag:%s\n", name ? name : "");
    }
    if (len)
        *len = n;
    return buf;
}

// ---- Table parsers -----------------------------------------------------------------

int xml2ts_parse_pat(FILE *, xml_doc_t *doc, pat_table *pat, int new_table)
{
    // Parses one PAT SECTION below the relative root into pat; only a new table is initialised,
    // and later sections add their programs to the same table.
    field_reader r{doc, "xml2ts_parse_pat"};
    int tsid = static_cast<int>(NUM(r, "transport_stream_id"));
    int version = static_cast<int>(NUM(r, "version_number"));
    // Read only so that a missing element prints an Alarm; the table is always initialised with
    // current_next_indicator 1.
    NUM(r, "current_next_indicator");
    if (new_table)
        pat_init(pat, static_cast<uint16_t>(tsid), static_cast<uint8_t>(version), 1);
    xml_node_t *loop = loop_node(r, "program", __LINE__, false);
    // These values carry over between programs, so a program that lacks a field reuses the
    // previous program's value.
    long number = 0, pid = 0;
    each_child(doc, loop, "program_num", [&](xml_node_t *) {
        number = NUM(r, "program_number", number);
        pid = NUM(r, "pmt_pid", pid);
        // The PID is masked to its 13 bits before it is stored.
        pat_add_program(pat, static_cast<uint16_t>(number), static_cast<uint16_t>(pid & 0x1FFF));
    });
    return 0;
}

int xml2ts_parse_cat(FILE *, xml_doc_t *doc, cat_table *cat, int new_table)
{
    field_reader r{doc, "xml2ts_parse_cat"};
    int version = static_cast<int>(NUM(r, "version_number"));
    NUM(r, "current_next_indicator");
    if (new_table)
        cat_init(cat, static_cast<uint8_t>(version), 1);
    // The descriptor loop is optional, so it is looked up silently; without it nothing is added.
    read_descriptors(r, loop_node(r, "descriptors", __LINE__, true),
                     [&](uint8_t tag, uint8_t len, const uint8_t *b) { cat_add_descriptor(cat, tag, len, b); });
    return 0;
}

// Unlike the other parsers, this builds a local PMT and writes it on pmt_pid at once, returning
// the writer's result.
int xml2ts_parse_pmt(FILE *out, xml_doc_t *doc, uint16_t pmt_pid)
{
    field_reader r{doc, "xml2ts_parse_pmt"};
    int number = static_cast<int>(NUM(r, "program_number"));
    int version = static_cast<int>(NUM(r, "version_number"));
    NUM(r, "current_next_indicator");
    int pcr = static_cast<int>(NUM(r, "pcr_pid"));
    // Value-initialised local table, emptied after writing so that its descriptors and streams are
    // released.
    pmt_table pmt{};
    pmt_init(&pmt, static_cast<uint16_t>(number), static_cast<uint8_t>(version), 1,
             static_cast<uint16_t>(pcr & 0x1FFF));
    read_descriptors(r, loop_node(r, "program_info_descriptors", __LINE__, true),
                     [&](uint8_t tag, uint8_t len, const uint8_t *b) { pmt_add_descriptor(&pmt, tag, len, b); });
    xml_node_t *loop = loop_node(r, "components", __LINE__, false);
    long type = 0, pid = 0;
    each_child(doc, loop, "stream_type", [&](xml_node_t *node) {
        // The stream type comes from the type attribute of the stream_type element itself, not
        // from a child element.
        type = r.attr(node, "type", __LINE__, type);
        pid = NUM(r, "elementary_pid", pid);
        pmt_es *es = pmt_add_es(&pmt, static_cast<uint8_t>(type), static_cast<uint16_t>(pid & 0x1FFF));
        // Looked up below the current stream_type element, since each_child made it the relative
        // root.
        read_descriptors(r, loop_node(r, "es_descriptors", __LINE__, true),
                         [&](uint8_t tag, uint8_t len, const uint8_t *b) { pmt_es_add_descriptor(es, tag, len, b); });
    });
    int rc = write_and_free(pmt_pid, pmt_sections_generate(&pmt), out);
    pmt_empty(&pmt);
    return rc;
}

int xml2ts_parse_sdt(FILE *, xml_doc_t *doc, sdt_table *sdt, int new_table)
{
    field_reader r{doc, "xml2ts_parse_sdt"};
    // Defaults to -1 when missing, so that sdt_elements can tell "not given" apart and use the
    // element's default id.
    int table_id = static_cast<int>(NUM(r, "table_id", -1));
    int tsid = static_cast<int>(NUM(r, "transport_stream_id"));
    int version = static_cast<int>(NUM(r, "version_number"));
    NUM(r, "current_next_indicator");
    int onid = static_cast<int>(NUM(r, "original_network_id"));
    if (new_table)
        sdt_init(sdt, static_cast<uint16_t>(tsid), static_cast<uint8_t>(version), 1, static_cast<uint16_t>(onid));
    xml_node_t *loop = loop_node(r, "services", __LINE__, false);
    long id = 0, sched = 0, pf = 0, running = 0, ca = 0;
    each_child(doc, loop, "service_id", [&](xml_node_t *node) {
        id = r.attr(node, "id", __LINE__, id);
        sched = NUM(r, "eit_schedule_flag", sched);
        pf = NUM(r, "eit_present_following_flag", pf);
        running = NUM(r, "running_status", running);
        ca = NUM(r, "free_CA_mode", ca);
        // The flags are masked to their field widths: running_status to 3 bits, the other flags to
        // 1 bit.
        sdt_service *svc = sdt_add_service(sdt, static_cast<uint16_t>(id), sched & 1, pf & 1,
                                           static_cast<uint8_t>(running & 7), ca & 1);
        // The descriptors are read as Descriptor children of the service_id element itself, with
        // no loop element between them.
        read_descriptors(r, node, [&](uint8_t tag, uint8_t len, const uint8_t *b) {
            sdt_service_add_descriptor(svc, tag, len, b);
        });
    });
    return table_id;
}

int xml2ts_parse_nit(FILE *, xml_doc_t *doc, nit_table *nit, int section_index, int last_section_index,
                     int new_table)
{
    // The section numbers come from the caller's position among SECTION elements; the document's
    // section_number fields are read only so that missing ones raise an Alarm.
    field_reader r{doc, "xml2ts_parse_nit"};
    int table_id = static_cast<int>(NUM(r, "table_id", -1));
    int network_id = static_cast<int>(NUM(r, "network_id"));
    int version = static_cast<int>(NUM(r, "version_number"));
    NUM(r, "section_number");
    NUM(r, "last_section_number");
    NUM(r, "current_next_indicator");
    if (new_table) {
        nit_init(nit, static_cast<uint16_t>(network_id), static_cast<uint8_t>(version), 1);
        nit->section_number = static_cast<uint8_t>(section_index);
        nit->last_section_number = static_cast<uint8_t>(last_section_index);
    }
    // Each descriptor and transport stream is tagged with this section's index, so that generation
    // by index keeps them in their section.
    unsigned idx = static_cast<unsigned>(section_index);
    read_descriptors(r, loop_node(r, "network_descriptor_info", __LINE__, true),
                     [&](uint8_t tag, uint8_t len, const uint8_t *b) { nit_add_descriptor(nit, tag, len, b, idx); });
    xml_node_t *loop = loop_node(r, "transport_stream_loop_info", __LINE__, false);
    long tsid = 0, onid = 0;
    each_child(doc, loop, "transport_stream", [&](xml_node_t *) {
        tsid = NUM(r, "transport_stream_id", tsid);
        onid = NUM(r, "original_network_id", onid);
        nit_ts *ts = nit_add_ts(nit, static_cast<uint16_t>(tsid), static_cast<uint16_t>(onid), idx);
        read_descriptors(r, loop_node(r, "transport_descriptors_info", __LINE__, true),
                         [&](uint8_t tag, uint8_t len, const uint8_t *b) { nit_ts_add_descriptor(ts, tag, len, b); });
    });
    return table_id;
}

int xml2ts_parse_bat(FILE *, xml_doc_t *doc, bat_table *bat, int new_table)
{
    field_reader r{doc, "xml2ts_parse_bat"};
    // Read only for its Alarm; the caller generates the BAT without a table_id.
    NUM(r, "table_id");
    int bouquet = static_cast<int>(NUM(r, "bouquet_id"));
    int version = static_cast<int>(NUM(r, "version_number"));
    NUM(r, "current_next_indicator");
    if (new_table)
        bat_init(bat, static_cast<uint16_t>(bouquet), static_cast<uint8_t>(version), 1);
    read_descriptors(r, loop_node(r, "bouquet_descriptors_info", __LINE__, true),
                     [&](uint8_t tag, uint8_t len, const uint8_t *b) { bat_add_descriptor(bat, tag, len, b); });
    xml_node_t *loop = loop_node(r, "transport_stream_loop_info", __LINE__, false);
    long tsid = 0, onid = 0;
    each_child(doc, loop, "transport_stream", [&](xml_node_t *) {
        tsid = NUM(r, "transport_stream_id", tsid);
        onid = NUM(r, "original_network_id", onid);
        bat_ts *ts = bat_add_ts(bat, static_cast<uint16_t>(tsid), static_cast<uint16_t>(onid));
        read_descriptors(r, loop_node(r, "transport_descriptors_info", __LINE__, true),
                         [&](uint8_t tag, uint8_t len, const uint8_t *b) { bat_ts_add_descriptor(ts, tag, len, b); });
    });
    return 0;
}

// Parses one EIT SECTION into eit. When a list is given, the table id has a p/f form and ts_path
// is a port's prepared TS file, each event is also filed in the list as a one-event p/f section.
int xml2ts_parse_eit(eit_pf_list *list, const char *ts_path, FILE *, xml_doc_t *doc, eit_table *eit,
                     int new_table)
{
    field_reader r{doc, "xml2ts_parse_eit"};
    int table_id = static_cast<int>(NUM(r, "table_id", -1));
    int version = static_cast<int>(NUM(r, "version_number"));
    NUM(r, "current_next_indicator");
    uint16_t sid = static_cast<uint16_t>(NUM(r, "service_id"));
    uint16_t tsid = static_cast<uint16_t>(NUM(r, "transport_stream_id"));
    uint16_t onid = static_cast<uint16_t>(NUM(r, "original_network_id"));
    uint8_t seg_last = static_cast<uint8_t>(NUM(r, "segment_last_section_number"));
    uint8_t last_tid = static_cast<uint8_t>(NUM(r, "last_table_id"));
    uint8_t last_sec = static_cast<uint8_t>(NUM(r, "last_section_number"));
    uint8_t sec = static_cast<uint8_t>(NUM(r, "section_number"));
    if (new_table)
        eit_init(eit, sid, static_cast<uint8_t>(version), 1, tsid, onid, seg_last, last_tid,
                 static_cast<uint8_t>(table_id), sec, last_sec);
    int pf_tid = pf_table_id(table_id);
    // Decided once per section; when it is false the events go only into eit.
    bool to_list = list && pf_tid >= 0 && xml2ts_ts_path_port(ts_path) >= 0;

    xml_node_t *loop = loop_node(r, "event_information_loop_info", __LINE__, false);
    long event_id = 0, running = 0, ca = 0;
    uint64_t start = 0;
    long duration = 0;
    each_child(doc, loop, "event_info", [&](xml_node_t *) {
        event_id = NUM(r, "event_id", event_id);
        // start_time is 40 bits (a 16-bit MJD and 24-bit BCD time) and duration 24 bits, hence the
        // masks below.
        start = LLNUM(r, "start_time", start);
        duration = NUM(r, "duration", duration);
        running = NUM(r, "running_status", running);
        ca = NUM(r, "free_CA_mode", ca);
        eit_event *ev = eit_add_event(eit, static_cast<uint16_t>(event_id), start & 0xFFFFFFFFFFull,
                                      static_cast<uint32_t>(duration) & 0xFFFFFF, static_cast<uint8_t>(running & 7),
                                      ca & 1);
        // Not silent: every event is expected to carry a descriptor loop, and its absence prints
        // an Alarm.
        read_descriptors(r, loop_node(r, "descriptors_loop_info", __LINE__, false),
                         [&](uint8_t tag, uint8_t len, const uint8_t *b) { eit_event_add_descriptor(ev, tag, len, b); });
        // This returns from the callback only, so the next event is still parsed.
        if (!to_list)
            return;
        int64_t t0 = mjd_utc_to_time(ev->start_time);
        int64_t t1 = eit_event_end_time(ev->start_time, ev->duration);
        if (t0 == EIT_TIME_INVALID || t1 == EIT_TIME_INVALID)
            return;   // undefined or malformed time: never present or following
        eit_pf_section *entry = eit_pf_section_new();
        entry->table_id = static_cast<uint8_t>(pf_tid);
        entry->service_id = sid;
        entry->original_network_id = onid;
        entry->transport_stream_id = tsid;
        entry->event_id = ev->event_id;
        // The list's time offset is subtracted so that start and end are on the device clock, as
        // the list compares them with its own "now".
        entry->start = t0 - list->time_diff;
        entry->end = t1 - list->time_diff;
        // A one-event table with the p/f id as both table_id and last_table_id, keeping the
        // section's other header fields.
        eit_table one{};
        eit_init(&one, sid, static_cast<uint8_t>(version), 1, tsid, onid, seg_last, static_cast<uint8_t>(pf_tid),
                 static_cast<uint8_t>(pf_tid), sec, last_sec);
        eit_event *copy = eit_add_event(&one, ev->event_id, ev->start_time, ev->duration, ev->running_status,
                                        ev->free_CA_mode);
        // The descriptors are copied one by one from the parsed event into the copy.
        for (descriptor *d = ev->descriptors; d; d = d->next)
            eit_event_add_descriptor(copy, d->tag, d->length, d->data);
        xml2ts_eit_gen_section(&one, pf_tid, entry);
        // When filing fails the entry is freed here; on success the list holds it.
        if (xml2ts_eit_add_section(list, entry, ts_path) != 0)
            eit_pf_section_free(entry);
    });
    return table_id;
}

// ---- Generators --------------------------------------------------------------------

int xml2ts_pat_gen_ts(pat_table *pat, FILE *out)
{
    // The PAT goes on PID 0x0000, and the table is emptied once it has been written.
    int rc = write_and_free(0x0000, pat_sections_generate(pat, 253), out);
    pat_empty(pat);
    return rc;
}

int xml2ts_cat_gen_ts(cat_table *cat, FILE *out)
{
    // The CAT goes on PID 0x0001.
    int rc = write_and_free(0x0001, cat_sections_generate(cat), out);
    cat_empty(cat);
    return rc;
}

int xml2ts_bat_gen_ts(bat_table *bat, FILE *out)
{
    // The BAT goes on PID 0x0011, the same PID as the SDT.
    int rc = write_and_free(0x0011, bat_sections_generate(bat), out);
    bat_empty(bat);
    return rc;
}

int xml2ts_sdt_gen_ts(sdt_table *sdt, int table_id, FILE *out)
{
    int rc = write_and_free(0x0011, sdt_sections_generate(sdt, static_cast<uint8_t>(table_id)), out);
    sdt_empty(sdt);
    return rc;
}

int xml2ts_nit_gen_ts(nit_table *nit, int table_id, FILE *out)
{
    // Generated by section index, so each NIT section element becomes its own section; it is
    // written with the NIT writer on PID 0x0010.
    psi_section *s = nit_sections_generate_by_index(nit, static_cast<uint8_t>(table_id), 1);
    int rc = write_and_free(0x0010, s, out, write_nit_sections_ts);
    nit_empty(nit);
    return rc;
}

int xml2ts_eit_gen_ts(eit_table *eit, int table_id, FILE *out)
{
    // EIT schedule sections go on PID 0x0012.
    int rc = write_and_free(0x0012, eit_sections_generate(eit, static_cast<uint8_t>(table_id)), out);
    eit_empty(eit);
    return rc;
}

// ---- The document ------------------------------------------------------------------

namespace {

// The sections of one table element merged into one table of type T.
template <class T, class Parse, class Gen>
int table_element(xml_doc_t *doc, xml_node_t *element, FILE *out, Parse parse, Gen gen)
{
    // The first SECTION is parsed with new_table 1 and the later ones with 0, so all of them merge
    // into this one table.
    T table{};
    bool any = false;
    int rc = 0;
    each_child(doc, element, "SECTION", [&](xml_node_t *) {
        parse(&table, any ? 0 : 1);
        any = true;
    });
    // An element with no SECTION writes nothing and counts as success; only a failing generator
    // makes the result -1.
    if (any && gen(&table, out) != 0)
        rc = -1;
    return rc;
}

// SDT actual or other: every element of that name is one table, generated with the
// table_id of the last section read (or the element's own when none is given).
int sdt_elements(xml_doc_t *doc, xml_node_t *root, const char *name, int default_tid, FILE *out)
{
    int rc = 0;
    each_child(doc, root, name, [&](xml_node_t *element) {
        sdt_table sdt{};
        int tid = -1;
        bool any = false;
        each_child(doc, element, "SECTION", [&](xml_node_t *) {
            int t = xml2ts_parse_sdt(out, doc, &sdt, any ? 0 : 1);
            // tid follows the last section read; a section with no table_id gives the default,
            // e.g. 0x42 for SDT_ACTUAL.
            tid = t >= 0 ? t : default_tid;
            any = true;
        });
        // Masked to one byte, so the -1 start value never reaches the generator, since any is only
        // set after tid is assigned.
        if (any && xml2ts_sdt_gen_ts(&sdt, tid & 0xFF, out) != 0)
            rc = -1;
    });
    return rc;
}

// The EIT step: the port's p/f state is rebuilt and its schedule file replaced.
int eit_step(eit_pf_list *list, xml_doc_t *doc, xml_node_t *root, const char *ts_path)
{
    // Loaded before parsing, because xml2ts_parse_eit subtracts list->time_diff from every event
    // time.
    eit_pf_list_load_time_diff(list);
    int rc = 0;
    {
        // The list is marked busy while this port's entries are rebuilt; the mark is cleared at
        // the closing brace, before output.
        busy_mark busy(list);
        // The port's old entries are dropped first, so that the list then holds only this
        // document's events for the port.
        xml2ts_eit_clear_port(list, ts_path);
        // Buffer for the schedule sections; it is committed to the .eit file after every section
        // has been parsed.
        ts_memfile sched;
        each_child(doc, root, "EIT", [&](xml_node_t *element) {
            each_child(doc, element, "SECTION", [&](xml_node_t *) {
                eit_table eit{};
                // Each SECTION is parsed as a new table of its own, and p/f events are filed in
                // the list as a side effect.
                int tid = xml2ts_parse_eit(list, ts_path, sched.fp, doc, &eit, 1);
                // Only schedule tables (0x50-0x6F) go into the .eit file; p/f tables reach only
                // the list, and their parsed table is just emptied.
                if (tid >= 0x50 && tid <= 0x6F && sched.fp) {
                    if (xml2ts_eit_gen_ts(&eit, tid, sched.fp) != 0)
                        rc = -1;
                } else {
                    eit_empty(&eit);
                }
            });
        });
        // A path longer than 255 characters fails, which matches the 256-byte path fields of the
        // list.
        std::string path = std::string(ts_path) + ".eit";
        if (path.size() > 255 || sched.commit(path.c_str()) != 0)
            rc = -1;
        show_eit_section_list(list);
    }
    // Runs after busy has been cleared, since it writes the ports' EIT files from the rebuilt
    // list.
    if (xml2ts_output_eit_ts() != 0)
        rc = -1;
    return rc;
}

}  // namespace

// Writes PAT, CAT, PMTs, SDTs, NITs and BATs in that order to one in-memory file, commits it to
// ts_path only when every step succeeded, and then runs the EIT step for a port's TS file.
int xml2ts_parse(const char *xml_path, const char *ts_path)
{
    if (!xml_path || !ts_path)
        return -1;
    doc_owner owner{xml_load_parse_file(xml_path)};
    xml_doc_t *doc = owner.doc;
    if (!doc) {
        debug_print("Cann't parse PSI file %s\n", xml_path);
        return -1;
    }
    // All later lookups are relative to TS_INFO.PSI_SI; without it there is nothing to read.
    if (xml_set_static_root("TS_INFO.PSI_SI", doc) != 0) {
        debug_print("Cann't set TS_INFO.PSI_SI as xml root!\n");
        return -1;
    }
    xml_node_t *root = xml_get_relative_root(doc);
    // The output is built in memory, so a failure part way leaves the existing ts_path untouched.
    ts_memfile ts;
    if (!ts.fp)
        return -1;
    FILE *out = ts.fp;
    int rc = 0;

    // PAT and CAT: the sections of the first element form one table.
    if (xml_node_t *pat = first_child(root, "PAT"))
        rc |= table_element<pat_table>(
            doc, pat, out, [&](pat_table *t, int n) { xml2ts_parse_pat(out, doc, t, n); }, xml2ts_pat_gen_ts);
    if (xml_node_t *cat = first_child(root, "CAT"))
        rc |= table_element<cat_table>(
            doc, cat, out, [&](cat_table *t, int n) { xml2ts_parse_cat(out, doc, t, n); }, xml2ts_cat_gen_ts);

    // PMTs: the first SECTION of every program, on the program's PMT PID.
    field_reader r{doc, "xml2ts_parse"};
    if (xml_node_t *pmts = first_child(root, "PMTs")) {
        each_child(doc, pmts, "program", [&](xml_node_t *program) {
            const char *pid_text = xml_node_attri_str(program, "pmt_pid");
            int pid = pid_text ? xml2ts_get_num(pid_text) : -1;
            // PIDs below 0x0010 are not accepted, nor is 0x1FFF; a missing attribute gives -1 and
            // is rejected the same way.
            if (pid < 0x0010 || pid > 0x1FFE) {
                print_alarm_at(__LINE__, r.fun, __FILE__);   // no usable PMT PID: program skipped
                return;
            }
            // Only the first SECTION of a program is used.
            xml_node_t *section = first_child(program, "SECTION");
            if (!section) {
                print_alarm_at(__LINE__, r.fun, __FILE__);
                return;
            }
            // Made the relative root so that xml2ts_parse_pmt reads this section's fields;
            // each_child restores the root after the loop.
            xml_put_relative_root(doc, section);
            if (xml2ts_parse_pmt(out, doc, static_cast<uint16_t>(pid)) != 0)
                rc = -1;
        });
    }

    // Default table ids when a section gives none: 0x42 for SDT actual and 0x46 for other.
    rc |= sdt_elements(doc, root, "SDT_ACTUAL", 0x42, out);
    rc |= sdt_elements(doc, root, "SDT_OTHERS", 0x46, out);

    // NIT: every SECTION is a table of its own, numbered by its place in the element.
    each_child(doc, root, "NIT", [&](xml_node_t *element) {
        // The SECTION count is taken first so that each section gets last_section_number n-1; e.g.
        // three sections are indexed 0, 1 and 2 with last 2.
        int n = 0;
        list_for_each(pos, &element->child)
            n += name_is(list_entry(pos, xml_node_t, sibling), "SECTION");
        printf("nit section num:%d \n", n);
        int i = 0;
        each_child(doc, element, "SECTION", [&](xml_node_t *) {
            nit_table nit{};
            int tid = xml2ts_parse_nit(out, doc, &nit, i, n - 1, 1);
            // A missing table_id falls back to 0x40.
            if (tid < 0)
                tid = 0x40;
            if (xml2ts_nit_gen_ts(&nit, tid, out) != 0)
                rc = -1;
            ++i;
        });
    });

    // BAT: every element is one table.
    each_child(doc, root, "BAT_ACTUAL", [&](xml_node_t *element) {
        rc |= table_element<bat_table>(
            doc, element, out, [&](bat_table *t, int n) { xml2ts_parse_bat(out, doc, t, n); }, xml2ts_bat_gen_ts);
    });

    // After any failure ts_path is not written and the EIT step is skipped.
    if (rc != 0 || ts.commit(ts_path) != 0)
        return -1;

    // EIT: only for a port's prepared TS file while the p/f list exists.
    eit_pf_list *list = eit_pf_list_get();
    // The EIT step runs only when the list exists and ts_path is a port's prepared file; its
    // failure also makes the result -1.
    if (list && xml2ts_ts_path_port(ts_path) >= 0 && eit_step(list, doc, root, ts_path) != 0)
        return -1;
    return 0;
}

// ---- Debug output ------------------------------------------------------------------

void show_eit_header(const eit_table *eit)
{
    // Prints the header fields of a parsed EIT table through debug_print; a null table prints
    // nothing.
    if (!eit)
        return;
    debug_print("\n\ni_table_id = 0x%x\n", eit->table_id);
    debug_print("i_last_table_id = 0x%x\n", eit->last_table_id);
    debug_print("i_version = %d\n", eit->version_number);
    debug_print("b_current_next = %d\n", eit->current_next_indicator);
    debug_print("i_service_id =  0x%x\n", eit->service_id);
    debug_print("i_ts_id = %d\n", eit->transport_stream_id);
    debug_print("i_original_network_id =  0x%x\n", eit->original_network_id);
    debug_print("i_last_section_number =  0x%x\n", eit->last_section_number);
    debug_print("i_segment_last_section_number = %d\n", eit->segment_last_section_number);
    debug_print("i_section_number = %d\n", eit->section_number);
}

// Prints the bytes 16 per line, starting a new line before each group; null bytes print a message
// without a newline.
void dump_hex_bytes(const char *title, const uint8_t *bytes, int count)
{
    printf("%s", title ? title : "");
    if (!bytes) {
        printf("data is NULL.");
        return;
    }
    for (int i = 0; i < count; ++i) {
        if (i % 16 == 0)
            printf("\n");
        printf("%02x ", bytes[i]);
    }
    printf("\n");
}

// Same as dump_hex_bytes with 32 bytes per line, no title and no trailing newline.
void dump_hex_bytes_32(const uint8_t *bytes, int count)
{
    if (!bytes) {
        printf("data is NULL.");
        return;
    }
    for (int i = 0; i < count; ++i) {
        if (i % 32 == 0)
            printf("\n");
        printf("%02x ", bytes[i]);
    }
}

// Other tags are ignored; only tag 0x5A is dumped, 32 bytes per line.
void dump_descriptor_5a(int tag, const uint8_t *bytes, int count)
{
    if (tag != 0x5A)
        return;
    printf("=================tag:0x5A===============");
    dump_hex_bytes_32(bytes, count);
}
