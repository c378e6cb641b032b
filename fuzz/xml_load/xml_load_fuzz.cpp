// Loads and parses arbitrary bytes (plain or compressed form), then reads and writes
// whatever document results.
#include <cstdint>
#include <cstdio>

#include "common/xmalloc.h"
#include "xml/xml_api.h"

namespace {

// Stream for xml_write_doc, so serialisation runs without producing output.
FILE *g_null;

int count_cb(xml_node_t *, void *arg)
{
    ++*static_cast<int *>(arg);
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The parser reports every error excerpt on standard output.
    freopen("/dev/null", "w", stdout);
    g_null = fopen("/dev/null", "w");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    xml_doc_t *doc = xml_load_parse_buf(data, size);
    if (!doc)
        return 0;
    int nodes = 0;
    // The walk visits every node; nodes is not read afterwards.
    xml_walk_doc(doc, count_cb, &nodes);
    xml_node_t *first = list_entry(doc->root.child.next, xml_node_t, sibling);
    char *name = xml_slice_dup(&first->name);
    xml_get_node_num("%s", doc, name);
    xml_get_node_content("%s", doc, name);
    // The child and attribute lookups run only when the first node's name is accepted as a static
    // root and that node has children. The attribute path joins element and attribute as "%s.%s".
    if (xml_set_static_root("%s", doc, name) == 0 && !list_empty(&first->child)) {
        xml_node_t *child = list_entry(first->child.next, xml_node_t, sibling);
        char *cname = xml_slice_dup(&child->name);
        if (child->attri_num > 0) {
            char *aname = xml_slice_dup(&child->attri_name[0]);
            xml_get_node_attri("%s.%s", doc, cname, aname);
            checking_free(aname);
        }
        xml_get_node_content("%s", doc, cname);
        checking_free(cname);
    }
    // name is freed only after every lookup that uses it.
    checking_free(name);
    xml_write_doc(doc, g_null);
    xml_free_doc(doc);
    return 0;
}
