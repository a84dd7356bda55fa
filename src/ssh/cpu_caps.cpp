#include "ssh/cpu_caps.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#elif defined(__aarch64__) || defined(__arm__)
#include <sys/auxv.h>
#endif

namespace vover::ssh {

namespace {
// The bits as the processor manuals and the kernel's uapi headers number them; spelled out
// here so every architecture's decoding builds (and is tested) everywhere.
constexpr uint32_t kX86PCLMULQDQ = 1u << 1;
constexpr uint32_t kX86AES = 1u << 25;
constexpr uint64_t kArm64HwcapAES = 1u << 3;
constexpr uint64_t kArm64HwcapPMULL = 1u << 4;
constexpr uint64_t kArm32Hwcap2AES = 1u << 0;
constexpr uint64_t kArm32Hwcap2PMULL = 1u << 1;

CpuCaps detect() {
#if defined(__x86_64__) || defined(__i386__)
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return {};
  return CpuCapsFromX86(ecx);
#elif defined(__aarch64__)
  return CpuCapsFromArm64(getauxval(AT_HWCAP));
#elif defined(__arm__)
  return CpuCapsFromArm32(getauxval(AT_HWCAP2));
#else
  return {};
#endif
}
}  // namespace

CpuCaps CpuCapsFromX86(uint32_t cpuid1Ecx) {
  return {(cpuid1Ecx & kX86AES) != 0, (cpuid1Ecx & kX86PCLMULQDQ) != 0};
}

CpuCaps CpuCapsFromArm64(uint64_t hwcap) {
  return {(hwcap & kArm64HwcapAES) != 0, (hwcap & kArm64HwcapPMULL) != 0};
}

CpuCaps CpuCapsFromArm32(uint64_t hwcap2) {
  return {(hwcap2 & kArm32Hwcap2AES) != 0, (hwcap2 & kArm32Hwcap2PMULL) != 0};
}

CpuCaps HostCpuCaps() {
  static const CpuCaps caps = detect();
  return caps;
}

}  // namespace vover::ssh
