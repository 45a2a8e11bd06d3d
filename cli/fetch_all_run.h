#pragma once
// tressel-fetch --all over the network: the discovery, then each instrument's retrieval on
// a session with a TCP link of its own (tool::MakeOwnLinkTcpSession), run by LabRun
// (cli/fetch_all.h), with what it prints on stdout and stderr.
#include <functional>

#include "cli/fetch_all.h"
#include "cli/fetch_options.h"

namespace cli {

// The whole run; returns the exit code. `signalSeen` gives the signal that asked the
// program to end (0 while none did); it is read on the caller's thread every kWatchMs,
// and a signal cancels every retrieval under way. The caller's signal handler must only
// record the signal while this runs.
int RunAll(const FetchOptions& options, const std::function<int()>& signalSeen);

// One instrument's retrieval, as RunAll makes it: by its address, with its name, into
// `folder` under its default name (the date and time given, the same for the whole run).
LabRetrieval RetrieveFromLabInstrument(const FetchOptions& options, const LabInstrument& instrument,
                                       const std::filesystem::path& folder, const std::string& localDateTime,
                                       tool::CancelToken& cancel, const std::function<int()>& signalSeen);

}  // namespace cli
