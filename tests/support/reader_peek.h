// The reader's context as tests see it: read-only for what they check, and
// writable only where a test breaks a handle to reach a failure path.
#ifndef L2SWATH_TEST_READER_PEEK_H
#define L2SWATH_TEST_READER_PEEK_H

#include <cstdint>

#include "reader/reader_state.h"

namespace l2test {

inline const l2::reader_context &reader_state() { return l2::reader_view::context(); }

// The slot of file index f; null when no open handed it out.
inline const l2::file_slot *slot_of(int32_t f) { return l2::reader_view::slot(f); }

// For fault injection only.
inline l2::file_slot &writable_slot(int32_t f) { return *l2::reader_testing::context().slots[f]; }

}  // namespace l2test

#endif
