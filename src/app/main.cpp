/*
 * Runs velkMain, marks "exit" in the run trace, then returns its status.
 */
#include "runtrace.h"
#include "velkstartup.h"

int main(int argc, char** argv)
{
    const int status = velkMain(argc, argv);
    RunTrace::mark("exit");
    return status;
}
