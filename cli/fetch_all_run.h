#pragma once
// tressel-fetch --all as a run (cli/fetch_run.h's services): the discovery, then for each
// instrument that answered the single retrieval (RunRetrieval) by its address and with its
// name, into the --output folder, several at once through LabRun (cli/fetch_all.h). Each
// retrieval runs on a session of its own that the services make (the process gives one
// with a TCP link of its own, tool::MakeOwnLinkTcpSession) and reports into an output of
// its own, which this run turns into the lab's lines, paths and JSON.
//
// Threads: RunAll on the caller's thread; the retrievals on LabRun's workers. The
// services' output is called from the workers one call at a time; the services' signals
// are armed once, for the whole run, by the caller's thread, which also watches them.
#include "cli/fetch_all.h"
#include "cli/fetch_options.h"
#include "cli/fetch_run.h"

namespace cli {

// The whole --all run; returns the exit code (see LabVerdict).
int RunAll(const FetchOptions& options, const FetchServices& services);

}  // namespace cli
