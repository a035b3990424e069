#ifndef VARIANT_READDATA_CRAM_SAM_HEADER_H
#define VARIANT_READDATA_CRAM_SAM_HEADER_H

// The SAM header of a CRAM file as an editable model: its text, its lines
// by two-letter type with their key:value fields, and lookup tables for
// references (SQ by SN), read groups (RG by ID) and programs (PG by ID, with
// the chains their PP fields form). Lines and fields are never removed.

#include <cstdarg>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

struct cram_pool;

struct sam_hdr_tag {
    sam_hdr_tag* next;
    char* str;  // "KY:value", pooled, NUL-terminated; a CO line's whole comment
    int len;
};

// The lines of one type form a ring in the order they were added.
struct sam_hdr_line {
    sam_hdr_line* next;
    sam_hdr_line* prev;
    sam_hdr_tag* tag;
    int order;  // within its type, from 0
};

struct sam_hdr_sq {
    std::string name;  // SN
    bool has_name = false;
    int64_t len = 0;   // LN, 0 without
    sam_hdr_line* ty = nullptr;
    sam_hdr_tag* tag = nullptr;
};

struct sam_hdr_rg {
    std::string name;  // ID
    int name_len = 0;
    sam_hdr_line* ty = nullptr;
    sam_hdr_tag* tag = nullptr;
    int id = 0;
};

struct sam_hdr_pg {
    std::string name;  // ID
    int name_len = 0;
    sam_hdr_line* ty = nullptr;
    sam_hdr_tag* tag = nullptr;
    int id = 0;
    int prev_id = -1;  // the PP predecessor
};

struct sam_hdr_strings;

// A reference as the codec needs it: its name and length.
struct cram_ref_entry {
    std::string name;
    int64_t length = 0;
};

struct sam_hdr {
    std::string text;
    std::map<int, sam_hdr_line*> types;  // first line of each type (letter1 << 8 | letter2)
    std::vector<int> type_order;          // types as they first appeared
    sam_hdr_strings* strings = nullptr;
    cram_pool* line_pool = nullptr;
    cram_pool* tag_pool = nullptr;
    std::vector<sam_hdr_sq> ref;
    std::unordered_map<std::string, int> ref_hash;
    std::vector<sam_hdr_rg> rg;
    std::unordered_map<std::string, int> rg_hash;
    std::vector<sam_hdr_pg> pg;
    std::unordered_map<std::string, int> pg_hash;
    std::vector<int> pg_end;  // programs no PP names
    char ID_buf[1024] = {};
    int ID_cnt = 1;
    int ref_count = 1;
    // The references as the codec needs them, made on first use and shared
    // by every file opened on this header.
    std::shared_ptr<const std::vector<cram_ref_entry>> ref_entries;
};

sam_hdr* sam_hdr_create();
// len 0: up to the NUL. Null after a parse error.
sam_hdr* sam_hdr_parse_text(const char* text, size_t len);
// 0; -1 after a parse error (the lines before it stay) or out of memory.
int sam_hdr_add_lines(sam_hdr* sh, const char* text, size_t len);
// Adds a line of the key/value pairs after ap, then those of ap (each list
// ends with a null key): the line's order in its type, or -1.
int sam_hdr_vadd(sam_hdr* sh, const char* type, va_list ap, ...);
int sam_hdr_add_line(sam_hdr* sh, const char* type, ...);
// key null: the type's first line.
sam_hdr_line* sam_hdr_lookup(sam_hdr* sh, const char* type, const char* key, const char* value);
// "@TY\tKY:v..." of the matching line without newline, malloc'd; or null.
char* sam_hdr_line_text(sam_hdr* sh, const char* type, const char* key, const char* value);
// The tag with the two-letter key, or null; *prev: the tag before it, or the
// line's last tag when none matches.
sam_hdr_tag* sam_hdr_line_tag(sam_hdr* sh, sam_hdr_line* line, const char* key, sam_hdr_tag** prev);
// Key/value pairs ending with a null key; the text is stale until
// regenerated.
int sam_hdr_set_tags(sam_hdr* sh, sam_hdr_line* line, ...);
int sam_hdr_regenerate_text(sam_hdr* sh);
// -1 when a PP names no PG (the others are still linked).
int sam_hdr_link_programs(sam_hdr* sh);
sam_hdr_rg* sam_hdr_read_group(sam_hdr* sh, const char* id);
int sam_hdr_reference_index(sam_hdr* sh, const char* name);
// The name itself when no PG has it as ID, else "name.N" in sh->ID_buf.
const char* sam_hdr_unique_program_id(sam_hdr* sh, const char* name);
// One PG line after each chain end (or one line without PP): key/value
// pairs follow, ending with a null key.
int sam_hdr_add_program(sam_hdr* sh, const char* name, ...);
sam_hdr* sam_hdr_copy(sam_hdr* sh);
const char* sam_hdr_text(const sam_hdr* sh);
size_t sam_hdr_text_length(const sam_hdr* sh);
void sam_hdr_retain(sam_hdr* sh);
void sam_hdr_release(sam_hdr* sh);
// Each argument followed by a blank, tabs turned into blanks; malloc'd.
char* sam_hdr_join_args(int argc, char** argv);
void sam_hdr_print_debug(sam_hdr* sh);

#endif
