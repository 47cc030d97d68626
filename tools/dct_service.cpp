// dct_service: the terminal service on its own, over one enabled command processor with device ID "0" and the
// buffer in the common application data folder (DCT_COMMON_APPDATA overrides it). Runs until SIGINT or
// SIGTERM, then disables the processor, which stops the listener, and exits.
#include <pthread.h>
#include <signal.h>

#include <iostream>

#include "service/dadidi_vuv.h"
#include "service/device.h"

int main() {
  // Blocked before any thread starts, so that every thread inherits the mask and sigwait below receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  try {
    dct::InstallTerminalService();
    dct::TDevice device;
    const int32_t result = device.Enable();
    if (result != 0) {
      std::cerr << "dct_service: the processor cannot be enabled (" << result << "): "
                << device.GetResultDescription(result) << "\n";
      return 1;
    }
    std::cout << "Terminal service listening on port " << dct::kTerminalServicePort
              << " of all local addresses: http://localhost:" << dct::kTerminalServicePort << "/\n"
              << "  SOAP endpoint  http://localhost:" << dct::kTerminalServicePort << "/soap/IDadidiVUV\n"
              << "  device ID      " << device.DeviceID() << "\n"
              << "  buffer         " << device.DatabaseFile() << "\n"
              << "Ctrl-C or SIGTERM stops it." << std::endl;
    int received = 0;
    sigwait(&stop_signals, &received);
    std::cout << "Stopping (" << (received == SIGINT ? "SIGINT" : "SIGTERM") << ")..." << std::endl;
    device.Disable();
    std::cout << "Stopped." << std::endl;
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "dct_service: " << e.what() << "\n";
    return 1;
  }
}
