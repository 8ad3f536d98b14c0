#include "velkstartup.h"

int main(int argc, char** argv)
{
    return velkMain(argc, argv);
}
