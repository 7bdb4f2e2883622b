// kalto_client: runs a job on this machine the way the volunteer client runs
// it in one slot (see tools/client/client_run.h).

#include "tools/client/client_run.h"

int main(int argc, char** argv) { return client::client_main(argc, argv); }
