// kalto_wrapper: runs the programs of job.xml as one application of the
// client.

#include "wrapper/driver.h"

int main(int argc, char** argv) { wrapper::run_wrapper(argc, argv); }
