// The bytes a member's read needs: its local header tells where its data lies.
#include "archive/member_needs.hpp"

#include <algorithm>
#include <array>

#include "archive/bytes.hpp"
#include "archive/zip_format.hpp"
#include "archive/zip_reader.hpp"

namespace zel {

void add_lacking_member_bytes(const FetchedBytes& fetched, const MemberLocator& member,
                              std::vector<ByteRange>& out) {
  const uint64_t size = fetched.size();
  const uint64_t offset = member.local_header_offset;
  // If the local header cannot fit, or compressed_size exceeds the object, nothing is appended.
  if (offset >= size || size - offset < local::kSize || member.compressed_size > size) return;
  uint64_t end = offset + std::min(member_span_length(member), size - offset);
  std::vector<ByteRange> header_gaps;
  // The header is parsed only when every byte of it is already held. Otherwise only the span
  // estimate is used until a later call.
  fetched.add_lacking({offset, local::kSize}, header_gaps);
  std::array<uint8_t, local::kSize> header;
  if (header_gaps.empty() && fetched.read_at(offset, header) == 0 &&
      le32(header, 0) == local::kSignature) {
    // Widening before adding keeps the two 16-bit lengths from overflowing. A name of 10 bytes and
    // an extra field of 20 put the data 30 bytes past the fixed header.
    const uint64_t data_start = offset + local::kSize + uint64_t{le16(header, local::kNameLength)} +
                                le16(header, local::kExtraLength);
    if (data_start <= size && size - data_start >= member.compressed_size) {
      const uint64_t data_end = data_start + member.compressed_size;
      // The end grows to the data's end plus the descriptor, clipped at the object's end. The max
      // keeps a longer span estimate.
      end = std::max(end, data_end + std::min<uint64_t>(descriptor::kSize, size - data_end));
    }
  }
  fetched.add_lacking({offset, end - offset}, out);
}

std::vector<ByteRange> joined_ranges(std::vector<ByteRange> ranges) {
  // Sorting the by-value copy by offset lets one pass join neighbours.
  std::sort(ranges.begin(), ranges.end(),
            [](const ByteRange& a, const ByteRange& b) { return a.offset < b.offset; });
  std::vector<ByteRange> joined;
  for (const ByteRange& range : ranges) {
    // Empty ranges are dropped.
    if (range.length == 0) continue;
    // Touching ranges join too: {0, 10} and {10, 5} become {0, 15}.
    if (!joined.empty() && range.offset <= joined.back().offset + joined.back().length) {
      ByteRange& last = joined.back();
      // The max keeps a range that lies inside the last one from shrinking it. {0, 10} then {5, 3}
      // stays {0, 10}.
      last.length = std::max(last.offset + last.length, range.offset + range.length) - last.offset;
      continue;
    }
    joined.push_back(range);
  }
  return joined;
}

}  // namespace zel
