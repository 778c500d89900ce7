// The program's local print server is the CUPS scheduler. A stateless object, so one shared instance serves all.
#include "platform/printcore/cups/cups_server.hpp"

namespace platform::printcore {

PrintServer& local_print_server()
{
    static cups::CupsServer server;
    return server;
}

}
