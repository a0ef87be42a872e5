// Reads from fetched pieces of an object, checked against the object's size.
#include "archive/byte_source.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <new>
#include <string>

namespace zel {

// The bounds check subtracts rather than adding, so a huge offset cannot wrap around. For example,
// with size_ 100, offset 90 and 20 bytes, 100 - 90 = 10 < 20 is rejected.
Result<void> FetchedBytes::add(uint64_t offset, std::span<const uint8_t> bytes) {
  if (offset > size_ || size_ - offset < bytes.size()) {
    return io_error("fetched bytes lie outside the object");
  }
  auto after = [](uint64_t value, const Piece& piece) { return value < piece.offset; };
  // `at` is the first piece that starts after `offset`. Inserting there keeps pieces_ sorted by
  // offset.
  const auto at = std::upper_bound(pieces_.begin(), pieces_.end(), offset, after);
  // The piece before `at` overlaps when it ends past `offset`.
  const bool overlaps_before =
      at != pieces_.begin() && std::prev(at)->offset + std::prev(at)->bytes.size() > offset;
  // The subtraction cannot wrap, because `at` starts after `offset`. The new bytes overlap the
  // next piece when that piece starts before they end.
  const bool overlaps_after = at != pieces_.end() && at->offset - offset < bytes.size();
  if (overlaps_before || overlaps_after) return io_error("fetched byte ranges overlap");
  try {
    Piece piece{offset, std::vector<uint8_t>(bytes.begin(), bytes.end())};
    pieces_.insert(at, std::move(piece));
  } catch (const std::bad_alloc&) {
    return io_error("cannot allocate " + std::to_string(bytes.size()) + " fetched bytes");
  }
  return {};
}

int FetchedBytes::read_at(uint64_t offset, std::span<uint8_t> out) const noexcept {
  // Any request that reaches past the object fails as a whole, even when some of its bytes are
  // held.
  if (offset > size_ || size_ - offset < out.size()) return File::kEndOfFile;
  uint64_t at = offset;
  const uint64_t end = offset + out.size();
  // The pieces do not overlap: the one that starts last at or before `at` is the only one
  // that can hold it, and the next one in order continues it.
  auto it =
      std::upper_bound(pieces_.begin(), pieces_.end(), at,
                       [](uint64_t value, const Piece& piece) { return value < piece.offset; });
  // The step back is needed because the piece holding `at` may start before it.
  if (it != pieces_.begin()) --it;
  while (at < end) {
    // This catches a gap: no piece left, the piece starts after `at`, or it ended at or before
    // `at`.
    if (it == pieces_.end() || it->offset > at || it->offset + it->bytes.size() <= at) {
      try {
        const std::lock_guard lock(missing_mutex_);
        // Only the first miss is kept until clear_missing. It runs from `at` to the request's end,
        // so reading [10, 30) with one piece [0, 20) records {20, 10}.
        if (!missing_) missing_ = ByteRange{at, end - at};
      } catch (...) {  // a lock that cannot be taken only loses the hint
      }
      return ByteSource::kNotFetched;
    }
    // This takes up to the earlier of the request's end and the piece's end.
    const uint64_t take = std::min<uint64_t>(end, it->offset + it->bytes.size()) - at;
    std::memcpy(out.data() + (at - offset), it->bytes.data() + (at - it->offset),
                static_cast<size_t>(take));
    at += take;
    // The next piece must start exactly at the new `at`, or the gap check above stops the read.
    ++it;
  }
  return 0;
}

void FetchedBytes::add_lacking(ByteRange wanted, std::vector<ByteRange>& out) const {
  if (wanted.offset >= size_) return;
  uint64_t at = wanted.offset;
  // This clips the length to the object without overflow.
  const uint64_t end = wanted.offset + std::min(wanted.length, size_ - wanted.offset);
  auto it =
      std::upper_bound(pieces_.begin(), pieces_.end(), at,
                       [](uint64_t value, const Piece& piece) { return value < piece.offset; });
  if (it != pieces_.begin()) --it;
  for (; it != pieces_.end() && at < end && it->offset < end; ++it) {
    const uint64_t piece_end = it->offset + it->bytes.size();
    // Only the stepped-back piece can end at or before `at`, and it is skipped.
    if (piece_end <= at) continue;
    // For example, wanting [0, 50) with pieces [10, 20) and [30, 40) appends {0, 10}, {20, 10} and
    // {40, 10}.
    if (it->offset > at) out.push_back({at, it->offset - at});
    at = piece_end;
  }
  if (at < end) out.push_back({at, end - at});
}

std::optional<ByteRange> FetchedBytes::missing() const {
  const std::lock_guard lock(missing_mutex_);
  return missing_;
}

void FetchedBytes::clear_missing() const {
  const std::lock_guard lock(missing_mutex_);
  missing_.reset();
}

Result<ByteSource> ByteSource::duplicate() const {
  // The duplicate shares the same pieces rather than copying them. A file is duplicated instead,
  // and its error is returned.
  if (fetched_) return ByteSource(fetched_);
  ZEL_ASSIGN_OR_RETURN(File file, file_.duplicate());
  return ByteSource(std::move(file));
}

}  // namespace zel
