#pragma once
// Records of the inventory getters of the platform facade.
//
// Each record gets its fields together with the getter that fills it; until
// then it is empty and the getter reports that it is not available yet. A
// record may move to a header of its own once it has fields.

namespace models {

struct System {};            // operating system
struct Kernel {};            // kernel
struct CPU {};               // processor
struct Memory {};            // memory
struct Disk {};              // one disk
struct Volatile {};          // one volatile storage item
struct NetworkInterface {};  // one network interface
struct ArpEntry {};          // one ARP table entry
struct SystemUser {};        // one local user
struct Service {};           // one system service
struct ContainerInfo {};     // one container
struct DockerImage {};       // one container image
struct License {};           // one software licence
struct CleanableItem {};     // one cleanable item
struct SecurityPosture {};   // the security posture

}  // namespace models
