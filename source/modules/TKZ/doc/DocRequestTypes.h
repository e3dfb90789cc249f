// The request types the server carries out: one table, in which the
// dispatch looks up every pending row's RequestType and RequestSubType,
// and which the request reference (docs/requests.md) lists row for row.
#pragma once

#include <cstdint>
#include <span>

class CTKZDoc;
struct InProcRequest;

// Sub-types `first` to `last` (inclusive) of a request type and what they
// ask for.  A sub-type that carries a value (a node, a dimmer) is one range.
struct RequestSubTypes {
  int32_t first;
  int32_t last;
  const char* name;
};

// Every sub-type a 32-bit column holds: the sub-type is read as a value and
// any is taken (the handler judges it).
inline constexpr RequestSubTypes kAnySubType(const char* name) { return {INT32_MIN, INT32_MAX, name}; }

struct RequestTypeEntry {
  int16_t type;
  // The sub-types this entry carries out; empty when the sub-type is not
  // read.  A type may have several entries with different sub-types and
  // handlers.
  std::span<const RequestSubTypes> subTypes;
  void (*handler)(CTKZDoc& doc, InProcRequest* request);
  const char* name;
  // The text the dispatch writes for a request its handler keeps in
  // process ("%d" takes the row's ZoneID); null when the handler writes its
  // own.
  const char* startedText;
  // The refusal of a sub-type no entry of the type lists ("%d" takes the
  // sub-type).
  const char* badSubType;
};

// The table, in the order of request type.
std::span<const RequestTypeEntry> RequestTypes();

// The entry that carries out `type` with `subType`: null when no entry has
// the type, or when none of its entries lists the sub-type (*knownType then
// points at the type's first entry, for its refusal).
const RequestTypeEntry* FindRequestType(int32_t type, int32_t subType, const RequestTypeEntry** knownType);
