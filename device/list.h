// Intrusive circular doubly linked lists: the one list of the whole system.
// A listed record embeds its link (as its first member where it is in one
// list); an empty list is a head pointing to itself. Lists own nothing.
#pragma once

#include <cstddef>

struct list_head {
    list_head *next;
    list_head *prev;
};

static inline void list_init(list_head *head)
{
    head->next = head;
    head->prev = head;
}

static inline void list_insert(list_head *node, list_head *prev, list_head *next)
{
    next->prev = node;
    node->next = next;
    node->prev = prev;
    prev->next = node;
}

static inline void list_add(list_head *node, list_head *head) { list_insert(node, head, head->next); }
static inline void list_add_tail(list_head *node, list_head *head) { list_insert(node, head->prev, head); }

static inline void list_unlink(list_head *prev, list_head *next)
{
    next->prev = prev;
    prev->next = next;
}

static inline void list_del(list_head *node)
{
    list_unlink(node->prev, node->next);
    node->next = nullptr;
    node->prev = nullptr;
}

static inline void list_del_init(list_head *node)
{
    list_unlink(node->prev, node->next);
    list_init(node);
}

static inline int list_empty(const list_head *head) { return head->next == head; }

// The record that embeds `link` as its member `member`.
#define list_entry(link, type, member) \
    reinterpret_cast<type *>(reinterpret_cast<char *>(link) - offsetof(type, member))

// Walks that read the successor first, so the body may unlink or free `pos`.
#define list_for_each_safe(pos, tmp, head) \
    for (list_head *pos = (head)->next, *tmp = pos->next; pos != (head); pos = tmp, tmp = pos->next)
#define list_for_each(pos, head) for (list_head *pos = (head)->next; pos != (head); pos = pos->next)
