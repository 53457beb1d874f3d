// Group coding of cell labels: distinct labels numbered by their UTF-8 bytes, or by a
// float64 key per label and then by bytes. Python-free; runs on the calling thread. Labels
// are looked up by hash once per cell and never copied: the entries borrow the caller's
// arena, which outlives the call.
#pragma once
#include <cstdint>
#include <optional>

#include "core/alloc.h"
#include "core/names.h"
#include "core/view.h"

namespace activity {

struct GroupCodes {
  core::Vec<std::int32_t> codes;           // per cell; -1 for a missing cell
  core::Vec<std::uint64_t> first_indices;  // per code: the first cell that carries it
};

// Codes of `labels` (missing: one byte per cell, nonzero = no group). Without
// numeric_values the groups follow label byte order; with them, the total order of the
// value at each label's first non-missing cell, then label bytes. ValueError when
// missing or numeric_values differ in length from labels (checked in that order).
GroupCodes specificity_group_codes_order_impl(core::NameSpan labels, core::View1<std::uint8_t> missing,
                                              const std::optional<core::View1<double>>& numeric_values);

}  // namespace activity
