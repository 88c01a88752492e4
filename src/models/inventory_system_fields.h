/*
 * Maps the records of the computer itself to their JSON keys, one CodecFields overload per record,
 * selected by codec::Tag. The strings and their order make up the JSON form, and some strings
 * differ from the member names, so neither can be derived from the structs alone. The records here
 * hold only plain values and do not nest one another.
 */
#pragma once
// Field lists of the records in models/inventory_system.h, shared by the
// .cpp files of the records that nest them. Include only from .cpp files.

#include "models/codec.h"
#include "models/inventory_system.h"

namespace models {

constexpr auto CodecFields(codec::Tag<System>) {
  using codec::Field;
  return codec::Record("System", "operating system",
                       Field{"platform", &System::platform},
                       Field{"family", &System::family},
                       Field{"codename", &System::codename},
                       Field{"version", &System::version},
                       Field{"build", &System::build});
}

constexpr auto CodecFields(codec::Tag<Kernel>) {
  using codec::Field;
  return codec::Record("Kernel", "kernel", Field{"version", &Kernel::version}, Field{"arch", &Kernel::arch});
}

constexpr auto CodecFields(codec::Tag<CPU>) {
  using codec::Field;
  // The vendor and model members are written as "vendor_name" and "model_name"; a reader that
  // looks for the member names finds nothing.
  return codec::Record("CPU", "processor",
                       Field{"vendor_name", &CPU::vendor},
                       Field{"model_name", &CPU::model},
                       Field{"cores", &CPU::cores},
                       Field{"frequency", &CPU::frequency},
                       Field{"usage_percent", &CPU::usage_percent});
}

constexpr auto CodecFields(codec::Tag<Memory>) {
  using codec::Field;
  return codec::Record("Memory", "memory",
                       Field{"total", &Memory::total},
                       Field{"used", &Memory::used},
                       Field{"cached", &Memory::cached},
                       Field{"buffered", &Memory::buffered});
}

constexpr auto CodecFields(codec::Tag<Disk>) {
  using codec::Field;
  // The three sizes are independent fields. Nothing here computes used from total and free, so
  // whoever fills the record must keep them consistent, as in used 1, free 2, total 3.
  return codec::Record("Disk", "disk",
                       Field{"path", &Disk::path},
                       Field{"used", &Disk::used},
                       Field{"free", &Disk::free},
                       Field{"total", &Disk::total},
                       Field{"alias", &Disk::alias},
                       Field{"fstype", &Disk::fstype});
}

constexpr auto CodecFields(codec::Tag<Volatile>) {
  using codec::Field;
  // The fstype member goes out as "type" here, whereas Disk writes its own fstype member as
  // "fstype", so the two storage records cannot be read with the same key.
  return codec::Record("Volatile", "volatile storage",
                       Field{"path", &Volatile::path},
                       Field{"type", &Volatile::fstype},
                       Field{"size", &Volatile::size});
}

}  // namespace models
