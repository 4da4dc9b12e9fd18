// A first-in first-out queue anchor over nodes that have a `link` to the
// next node. Used for the receive queue and for the lists of the
// configuration tree.
#pragma once

#include "isc/assertions.h"

template <typename T> struct gen_fifo {
    T* phead = nullptr;   // first node, null when empty
    T** pptail = nullptr; // the link that refers to the last node, null when empty
};

// Both invariants of the anchor, the whole queue walked; a broken one ends
// the program.
template <typename T> void check_gen_fifo_consistency(const gen_fifo<T>* pf) {
    REQUIRE((0 == pf->phead && 0 == pf->pptail) || (0 != pf->phead && 0 != pf->pptail));
    T* const* pptail = &pf->phead;
    for (T* pthis = pf->phead; pthis != nullptr; pthis = pthis->link) {
        if (pthis->link != nullptr) pptail = &pthis->link;
    }
    REQUIRE(0 == pf->pptail || pptail == pf->pptail);
}

// The check every queue operation makes: the same invariants at the tail
// alone, in constant time (pptail must designate the link to a node that
// has no successor), so that no change costs the queue's length; the
// receive queue changes twice per datagram, a configuration list once per
// item.
template <typename T> void check_gen_fifo_on_change(const gen_fifo<T>* pf) {
    REQUIRE((0 == pf->phead && 0 == pf->pptail) || (0 != pf->phead && 0 != pf->pptail));
    REQUIRE(0 == pf->pptail || (0 != *pf->pptail && 0 == (*pf->pptail)->link));
}

// Append a node at the tail.
template <typename T> void link_fifo(gen_fifo<T>& fifo, T* node) {
    check_gen_fifo_on_change(&fifo);
    node->link = nullptr;
    if (fifo.phead == nullptr) {
        fifo.phead = node;
        fifo.pptail = &fifo.phead;
    } else {
        T* last = *fifo.pptail;
        last->link = node;
        fifo.pptail = &last->link;
    }
    check_gen_fifo_on_change(&fifo);
}

// Remove and return the head, or null when the queue is empty.
template <typename T> T* unlink_fifo(gen_fifo<T>& fifo) {
    check_gen_fifo_on_change(&fifo);
    T* head = fifo.phead;
    if (head == nullptr) return nullptr;
    fifo.phead = head->link;
    if (fifo.phead == nullptr)
        fifo.pptail = nullptr;
    else if (fifo.phead->link == nullptr)
        fifo.pptail = &fifo.phead;
    head->link = nullptr;
    check_gen_fifo_on_change(&fifo);
    return head;
}

// Remove the given node wherever it stands; null (and nothing changed) when
// it is not in the queue.
template <typename T> T* unlink_mid_fifo(gen_fifo<T>& fifo, T* node) {
    check_gen_fifo_on_change(&fifo);
    T** pplink = &fifo.phead;
    while (*pplink != nullptr && *pplink != node)
        pplink = &(*pplink)->link;
    if (*pplink == nullptr) return nullptr;
    *pplink = node->link;
    node->link = nullptr;
    // Bring pptail back to the link that refers to the last node.
    if (fifo.phead == nullptr) {
        fifo.pptail = nullptr;
    } else {
        T** pp = &fifo.phead;
        while ((*pp)->link != nullptr)
            pp = &(*pp)->link;
        fifo.pptail = pp;
    }
    check_gen_fifo_on_change(&fifo);
    return node;
}
