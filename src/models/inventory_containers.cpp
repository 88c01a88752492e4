/*
 * Defines the JSON codecs of the port, container and image rows.
 */
#include "models/inventory_containers.h"

#include "models/codec_json.h"
#include "models/inventory_containers_fields.h"

QUORVEL_CODEC_DEFINE(models::ContainerPort);
QUORVEL_CODEC_DEFINE(models::ContainerInfo);
QUORVEL_CODEC_DEFINE(models::DockerImage);
