// Planning the byte ranges of a remote open and read, and locating the directory from a tail.
#include "reader/fetched_reads.hpp"

#include <algorithm>

#include "archive/member_needs.hpp"
#include "archive/zip_reader.hpp"
#include "reader/row_reads.hpp"

namespace zel {

Result<ByteRange> directory_range(const ByteSource& tail) {
  std::vector<uint8_t> buffer(ZipReader::kBufferSize);
  ZEL_ASSIGN_OR_RETURN(const ArchiveInfo archive, ZipReader::locate(tail, buffer));
  if (archive.directory_offset > UINT64_MAX - archive.base_offset) {
    return zip_error("invalid Zip archive: central directory offset out of range");
  }
  uint64_t start = archive.directory_offset + archive.base_offset;
  const uint64_t end = archive.directory_end();
  if (start > end) return zip_error("invalid Zip archive: central directory offset out of range");
  // Data before the archive shifts the directory to just before the end records; whether it
  // does shows only in bytes the tail may not hold, so both places are fetched, and the open
  // tells them apart from the directory's own bytes.
  if (archive.directory_size <= end) start = std::min(start, end - archive.directory_size);
  if (const FetchedBytes* fetched = tail.fetched()) fetched->clear_missing();
  return ByteRange{start, end - start};
}

namespace {

// Calls visit(segment index, row index, member) for every member of the requested rows that
// can lie in the object, segment by segment and row by row; members that cannot are left out,
// and so are rows outside a segment's grid.
template <class Visit>
void for_each_row_member(const ZelDataFIle& file, std::string_view channel,
                         std::span<const uint8_t> segments, int64_t row_start, int64_t row_step,
                         uint64_t row_count, Visit visit) {
  const uint64_t size = file.reader.source().size();
  for (size_t s = 0; s < segments.size(); ++s) {
    auto grid = segment_grid(file, channel, segments[s]);
    if (!grid) continue;
    const uint64_t side = grid->side;
    for (uint64_t i = 0; i < row_count; ++i) {
      int64_t step = 0, row = 0;
      if (i > static_cast<uint64_t>(INT64_MAX) ||
          __builtin_mul_overflow(static_cast<int64_t>(i), row_step, &step) ||
          __builtin_add_overflow(row_start, step, &row)) {
        break;  // every later row lies past the grid too
      }
      if (row < 0 || static_cast<uint64_t>(row) >= side) continue;
      for (const MemberLocator& member :
           grid->members.subspan(static_cast<uint64_t>(row) * side, side)) {
        const uint64_t offset = member.local_header_offset;
        if (offset >= size || member.compressed_size > size) continue;  // the read reports it
        visit(s, i, member);
      }
    }
  }
}

// The bytes a member's read fetches, as planned before its local header is known.
ByteRange planned_span(const ZelDataFIle& file, const MemberLocator& member) {
  const uint64_t size = file.reader.source().size();
  const uint64_t offset = member.local_header_offset;
  return {offset, std::min(member_span_length(member), size - offset)};
}

}  // namespace

std::vector<ByteRange> plan_row_ranges(const ZelDataFIle& file, std::string_view channel,
                                       std::span<const uint8_t> segments, int64_t row_start,
                                       int64_t row_step, uint64_t row_count, RangePolicy policy) {
  std::vector<ByteRange> spans;
  for_each_row_member(file, channel, segments, row_start, row_step, row_count,
                      [&](size_t, uint64_t, const MemberLocator& member) {
                        spans.push_back(planned_span(file, member));
                      });
  std::sort(spans.begin(), spans.end(),
            [](const ByteRange& a, const ByteRange& b) { return a.offset < b.offset; });
  std::vector<ByteRange> merged;
  for (const ByteRange& span : spans) {
    if (!merged.empty()) {
      ByteRange& last = merged.back();
      const uint64_t last_end = last.offset + last.length;
      const uint64_t span_end = span.offset + span.length;
      if (span.offset <= last_end + policy.max_gap &&
          std::max(last_end, span_end) - last.offset <= policy.max_block) {
        last.length = std::max(last_end, span_end) - last.offset;
        continue;
      }
      if (span.offset < last_end) {  // overlapping members: keep the ranges apart
        if (span_end <= last_end) continue;
        merged.push_back({last_end, span_end - last_end});
        continue;
      }
    }
    merged.push_back(span);
  }
  return merged;
}

std::vector<std::optional<ByteRange>> plan_row_spans(const ZelDataFIle& file,
                                                     std::string_view channel,
                                                     std::span<const uint8_t> segments,
                                                     int64_t row_start, int64_t row_step,
                                                     uint64_t row_count) {
  std::vector<std::optional<ByteRange>> spans(segments.size() * row_count);
  for_each_row_member(file, channel, segments, row_start, row_step, row_count,
                      [&](size_t segment_index, uint64_t row_index, const MemberLocator& member) {
                        const ByteRange member_span = planned_span(file, member);
                        std::optional<ByteRange>& span =
                            spans[segment_index * row_count + row_index];
                        if (!span) {
                          span = member_span;
                          return;
                        }
                        const uint64_t start = std::min(span->offset, member_span.offset);
                        const uint64_t end = std::max(span->offset + span->length,
                                                      member_span.offset + member_span.length);
                        span = ByteRange{start, end - start};
                      });
  return spans;
}

std::vector<ByteRange> lacking_row_bytes(const ZelDataFIle& file, const FetchedBytes& fetched,
                                         std::string_view channel,
                                         std::span<const uint8_t> segments, int64_t row_start,
                                         int64_t row_step, uint64_t row_count) {
  std::vector<ByteRange> lacking;
  for_each_row_member(file, channel, segments, row_start, row_step, row_count,
                      [&](size_t, uint64_t, const MemberLocator& member) {
                        add_lacking_member_bytes(fetched, member, lacking);
                      });
  return joined_ranges(std::move(lacking));
}

std::vector<ByteRange> lacking_open_bytes(std::shared_ptr<const FetchedBytes> fetched) {
  if (!fetched) return {};
  const ByteSource source(fetched);
  std::vector<uint8_t> buffer(ZipReader::kBufferSize);
  auto archive = ZipReader::locate(source, buffer);
  if (!archive) return {};
  ZipReader reader(ByteSource(fetched), *archive, std::move(buffer));
  auto members = reader.find_members([](std::string_view name) { return name == kHeaderMember; });
  if (!members) return {};
  std::vector<ByteRange> lacking;
  for (const MemberLocator& member : *members) add_lacking_member_bytes(*fetched, member, lacking);
  return joined_ranges(std::move(lacking));
}

}  // namespace zel
