#include "platform/containers.h"

#include "platform/facet.h"

namespace platform {

using facet::NotAvailable;

base::Result<std::vector<models::ContainerInfo>> Containers::GetContainers(const base::Context&) {
  return NotAvailable<std::vector<models::ContainerInfo>>("GetContainers");
}
base::Result<std::vector<models::DockerImage>> Containers::GetDockerImages(const base::Context&) {
  return NotAvailable<std::vector<models::DockerImage>>("GetDockerImages");
}

}  // namespace platform
