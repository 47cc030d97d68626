// The process-wide terminal service listener as the command processors see it: they start it with the first
// enabled processor and stop it with the last. The SOAP layer supplies the implementation and installs it
// once; until then enabling a processor succeeds without anything listening.
#pragma once

namespace dct {

class ServiceListener {
 public:
  virtual ~ServiceListener() = default;
  // Rebuilds the address bindings and starts listening; raises dct::Error naming the port on failure.
  virtual void Start() = 0;
  // Stops listening and clears the bindings; must not raise. Never called while the caller holds the command
  // lock or the device registry, so it may wait for running requests to end.
  virtual void Stop() = 0;
  virtual bool Active() const = 0;
};

// Installs the process-wide listener (nullptr uninstalls, stopping it when active). When processors are
// already enabled, the new listener is started at once (its failure is raised to the caller). The listener
// must outlive its installation.
void SetSharedServiceListener(ServiceListener* listener);

// The number of enabled processors that hold a share of the listener.
int ServiceShareCount();

}  // namespace dct
