/*
 * Lists the JSON keys of the port, container and image rows in the order they are written. A
 * container nests ports and IP assignments, so the field list of the latter is included from the
 * network header. The functions are constexpr and so implicitly inline, which lets several .cpp
 * files include them without clashing definitions.
 */
#pragma once
// The field lists of the container rows, for the .cpp files of records that
// hold them (the inventory cache, the inventory report). Include only from
// .cpp files that also include models/codec_json.h.

#include "models/codec.h"
#include "models/inventory_containers.h"
#include "models/inventory_network_fields.h"

namespace models {

constexpr auto CodecFields(codec::Tag<ContainerPort>) {
  using codec::Field;
  // No field is optional, so an unpublished port is still written with "public_port": 0.
  return codec::Record("ContainerPort", "container port",
                       Field{"private_port", &ContainerPort::private_port},
                       Field{"public_port", &ContainerPort::public_port},
                       Field{"protocol", &ContainerPort::protocol},
                       Field{"ip", &ContainerPort::ip});
}

constexpr auto CodecFields(codec::Tag<ContainerInfo>) {
  using codec::Field;
  // Without kOmitEmpty, a container with no ports or labels still writes "ports": [] and "labels":
  // {}, and an unknown start time is written as "".
  return codec::Record("ContainerInfo", "container",
                       Field{"id", &ContainerInfo::id},
                       Field{"name", &ContainerInfo::name},
                       Field{"runtime", &ContainerInfo::runtime},
                       Field{"image", &ContainerInfo::image},
                       Field{"state", &ContainerInfo::state},
                       Field{"status", &ContainerInfo::status},
                       Field{"started_at", &ContainerInfo::started_at},
                       Field{"ports", &ContainerInfo::ports},
                       Field{"labels", &ContainerInfo::labels},
                       Field{"ip_addresses", &ContainerInfo::ip_addresses});
}

constexpr auto CodecFields(codec::Tag<DockerImage>) {
  using codec::Field;
  using codec::kOmitEmpty;
  // The update fields are omitted when empty, so an image without an update ends at "size". A
  // missing "update_avail" therefore means false and decodes to it.
  return codec::Record("DockerImage", "container image",
                       Field{"repository", &DockerImage::repository},
                       Field{"tag", &DockerImage::tag},
                       Field{"image_id", &DockerImage::image_id},
                       Field{"created", &DockerImage::created},
                       Field{"size", &DockerImage::size},
                       Field{"latest_tag", &DockerImage::latest_tag, kOmitEmpty},
                       Field{"update_avail", &DockerImage::update_avail, kOmitEmpty},
                       Field{"update_count", &DockerImage::update_count, kOmitEmpty},
                       Field{"available_tags", &DockerImage::available_tags, kOmitEmpty},
                       Field{"current_digest", &DockerImage::current_digest, kOmitEmpty},
                       Field{"latest_digest", &DockerImage::latest_digest, kOmitEmpty});
}

}  // namespace models
