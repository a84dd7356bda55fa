#pragma once

// The CPU features that decide which packet cipher is fastest here. AES-GCM beats
// ChaCha20-Poly1305 by far when the CPU has AES round instructions and a carry-less multiply
// for GHASH, and loses by as much in software (small routers have neither).
#include <cstdint>

namespace vover::ssh {

struct CpuCaps {
  bool aes = false;    // x86 AES-NI, ARMv8 AES
  bool clmul = false;  // x86 PCLMULQDQ, ARMv8 PMULL

  bool operator==(const CpuCaps&) const = default;
};

// From the ECX word of x86 CPUID leaf 1.
CpuCaps CpuCapsFromX86(uint32_t cpuid1Ecx);
// From AT_HWCAP on aarch64.
CpuCaps CpuCapsFromArm64(uint64_t hwcap);
// From AT_HWCAP2 on 32-bit ARM (the ARMv8 crypto extensions in AArch32 state).
CpuCaps CpuCapsFromArm32(uint64_t hwcap2);

// This machine's, read once.
CpuCaps HostCpuCaps();

}  // namespace vover::ssh
