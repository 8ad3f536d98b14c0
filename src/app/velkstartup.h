#pragma once

// The whole program behind main(): creates the application object, runs the start-up flow
// and returns the exit status.
int velkMain(int argc, char** argv);
