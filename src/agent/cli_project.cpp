// Commands on projects, secrets and context.
#include "agent/cli_run.h"

namespace vesk {

int cmdStatus(CliRun&) { return cliFail("not built yet"); }
int cmdInit(CliRun&) { return cliFail("not built yet"); }
int cmdKeys(CliRun&) { return cliFail("not built yet"); }
int cmdGet(CliRun&) { return cliFail("not built yet"); }
int cmdAddSecret(CliRun&) { return cliFail("not built yet"); }
int cmdReportExposed(CliRun&) { return cliFail("not built yet"); }
int cmdContext(CliRun&) { return cliFail("not built yet"); }
int cmdAddContext(CliRun&) { return cliFail("not built yet"); }
int cmdExec(CliRun&) { return cliFail("not built yet"); }

} // namespace vesk
