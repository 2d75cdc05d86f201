#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace vpn::testing {

// Journals as a busy week of the desktop leaves them, for the export's tests and benchmark: the
// host journal's envelopes (with "traceId" and "operationId"), the runtime journal's written
// records and its incidents, each folder holding more than the reader takes. About one line in
// eleven is one the reader must rewrite or refuse: keys out of order, spellings and words outside
// the allow-lists, escapes, white space, fractions, repeated keys, broken JSON, records from the
// future or past the export's window, CRLF line ends and invalid UTF-8. Records of the three
// sources share many times. Everything follows from `now_ms`, so the archive's bytes are fixed.
//
// The golden archive test pins what the export makes of these: changing them means pinning again.

// Writes `logs` (the host journal), `logs/runtime` and `logs/runtime/incidents`.
void write_export_journals(const std::filesystem::path& logs, std::uint64_t now_ms);

// The service's journal as its pages carry it: envelopes of the "service" component, about
// 2 MiB.
std::string service_journal_text(std::uint64_t now_ms);

}  // namespace vpn::testing
