// What reading a member from fetched pieces needs, known from the pieces already there.
#pragma once

#include <vector>

#include "archive/byte_source.hpp"
#include "archive/member_locator.hpp"

namespace zel {

// Appends to `out` the bytes of `member` that a read of it from `fetched` needs and that no
// piece holds: its span as the central record suggests it (see member_span_length) and, once
// its local header is there, up to the end of its data and the 8 bytes after it, however long
// the local name and extra field are. A member that cannot lie in the object adds nothing:
// the read reports it.
void add_lacking_member_bytes(const FetchedBytes& fetched, const MemberLocator& member,
                              std::vector<ByteRange>& out);

// `ranges` sorted and joined where they overlap or touch.
std::vector<ByteRange> joined_ranges(std::vector<ByteRange> ranges);

}  // namespace zel
