// printer-probe: prints the machine's printers and their paper sizes as JSON.
#include "VelmarMacCorePrintCLI/CorePrintCLIHelper.hpp"

int main(int argc, char* argv[])
{
    return VelmarMacCorePrintCLI::printCliMain(argc, argv);
}
