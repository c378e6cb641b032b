// CHK_STATUS and the status document: the FPGA's status word, bitrate block,
// PID monitor and PCR collection ring, the Simulcrypt state and the pending
// user messages, built anew for every request.
//
// Start-up: cmd_check_status_register() (the generator hook), then
// cmd_chk_status_register(ctx) (the command entry).
//
// The document is built by a bounded appender: it never exceeds
// STATUS_DOC_MAX characters and always stays well-formed. Lines of the
// repeated sections (SUB_IN, ASI_OUT, SCR, PID_bitrate, pcr_collect) are
// added whole or not at all, and the space of what must follow (the
// closing tags and the user messages, which are taken before the sections
// are written) is kept free for it. Texts from requests and messages are
// escaped in their attributes.
#pragma once

#include "server/halyx_cmd.h"
#include "server/halyx_handler.h"

#include <string>

enum { STATUS_DOC_SIZE = 53208, STATUS_DOC_MAX = STATUS_DOC_SIZE - 1, STATUS_SECTION_LIMIT = 52208 };

// The generator hook: the document (valid until the next call) and its
// length, or null.
typedef char *(*gen_status_str_fn)(int *len);
void set_gen_status_str_pf(gen_status_str_fn fn);
void clear_gen_status_str_pf();

// The arguments of the request being answered (valid during the request).
void set_chk_status_args(int argc, char **argv);
void get_chk_status_args(int *argc, char ***argv);

int cmd_chk_status_register(halyx_handler *ctx);
int cmd_chk_status_unregister(halyx_handler *ctx);
int cmd_check_status_register();
int cmd_check_status_unregister();

int cmd_chk_status_handler(int fd, int argc, char **argv, halyx_cmd_request *req, void *user_data,
                           halyx_handler *ctx);
char *halyx_cmd_gen_status_str(int *len);

// Reads the request's arguments and updates the FPGA's monitor selections;
// 0, or -1 when there is no selection in the request. *type_text and
// *channel_text point into the request's words.
int analyze_status_args(int *monitor_type, int *channel_id, int *changed, const char **type_text,
                        const char **channel_text);
// The new entries of the PCR collection ring last read (see the .cpp).
int get_collect_items();

// Text as the content of a double-quoted attribute: markup characters as
// entities, tab and line ends as character references, other control
// characters and bytes that are not UTF-8 as '?'.
std::string status_escape_attr(const char *text);
