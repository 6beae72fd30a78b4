// The stores that texts are views of, and the pool that keeps them for reuse.
//
// A store is counted: each text and each builder that sees it holds it once, and the last one to
// let go hands it back here. A few stores that nothing holds any more are kept, so that a steady
// stream of lines and edits needs no new storage; the others go back to the system. Two more are
// the pool's own: the blanks that every run of blanks is a view of, and the digits of the last
// number made.
//
// Bytes in a store below the end of a view of it never change: a join writes only past the end
// of every view there is (TextAccess::join says when it may).
#pragma once

namespace reframe {

/// The longest text there is, and so the most bytes that a text's store need hold.
inline constexpr int max_text_length = 32767;
/// A fresh store holds at least this much, so that short texts joined onto it seldom move it.
inline constexpr int least_store_capacity = 64;

/// The bytes that texts are views of; counted, never shared between threads.
struct TextStore {
  int refs = 1;      // texts and builders that hold it
  int size = 0;      // bytes in use
  int capacity = 0;  // bytes allocated
  char* bytes = nullptr;
  TextStore* next_spare = nullptr;  // while it is kept for reuse
};

/// What every empty text points at: no bytes, and never held or given back. A text is tested for
/// it when copied or dropped, so that a text known to be empty, such as one just moved from,
/// costs nothing to drop.
inline constinit char no_bytes[1] = {};
inline constinit TextStore no_store{1, 0, 0, no_bytes, nullptr};

/// A store with room for at least `capacity` bytes, and never less than a short line needs, held
/// once and empty: a kept one when there is one, else a new one. Error 14 without storage.
TextStore* take_store(int capacity);
/// A kept store with room for `length` > 0 bytes, held once and empty; null, with nothing
/// allocated, when the first one kept has not the room.
TextStore* take_kept_store(int length) noexcept;
/// Gives `store` room for at least `capacity` bytes, keeping its first `keep`; false, with the
/// store as it was, when there is no storage to be had.
bool reserve_text_store(TextStore* store, int capacity, int keep) noexcept;

/// Hands a store that nothing holds any more back, to be kept or freed.
void release_text_store(TextStore* store) noexcept;
/// Frees the stores kept for reuse, so that the next texts allocate anew.
void release_spare_text_stores() noexcept;

/// The store of max_text_length blanks, made at the first call (error 14 without storage). It is
/// held for good, so no view of it is its only view and it is never written to.
TextStore* blank_store();
/// A store for the digits of a number, held once for the caller: the last number's own once no
/// text sees it, so that a number made and dropped for every line is written in place. Error 14
/// without storage.
TextStore* number_store();

}  // namespace reframe
