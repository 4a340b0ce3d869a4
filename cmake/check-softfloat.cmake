# Fails when an ARM object, library or program holds floating-point hardware
# instructions or is marked as using the floating-point unit.
#
#   cmake -DOBJDUMP=... -DREADELF=... -DFILE=<elf or archive> -P check-softfloat.cmake
#
# The board has no FPU: every float operation must be a call into the
# soft-float routines. Two checks:
#  - the disassembly holds no VFP/NEON instruction: UAL names (vadd, vmul,
#    vldr, vmov, vcvt, vmrs, vpush, ...), the older VFP names (fadds, fmrx,
#    fldd, fmsr, ...) and coprocessor 10/11 accesses (ldc/stc/mcr/mrc p10/p11);
#  - the build attributes name no FP architecture, no SIMD extension and no
#    VFP argument passing (Tag_FP_arch, Tag_Advanced_SIMD_arch,
#    Tag_ABI_VFP_args, Tag_ABI_HardFP_use).
# Literal pools are not mistaken for instructions: objdump shows them as
# .word through the mapping symbols the compiler emits.
foreach(var OBJDUMP READELF FILE)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check-softfloat: ${var} not set")
  endif()
endforeach()
get_filename_component(name "${FILE}" NAME)
set(listing "${FILE}.disasm.txt")

execute_process(COMMAND "${OBJDUMP}" -d --no-show-raw-insn "${FILE}"
                OUTPUT_FILE "${listing}" RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "check-softfloat: ${OBJDUMP} failed on ${FILE}: ${err}")
endif()
# An instruction line: "  1234:\tmnemonic\toperands".
file(STRINGS "${listing}" fpu_lines
     REGEX "^ *[0-9a-f]+:\t(v[a-z0-9]+|f[a-z0-9]+|(ldc|stc|mcr|mrc|cdp|mcrr|mrrc)[a-z0-9]*\tp?1[01],)[.\t ]")
file(STRINGS "${listing}" insn_lines REGEX "^ *[0-9a-f]+:\t[a-z]")
list(LENGTH insn_lines insn_count)
if(insn_count EQUAL 0)
  message(FATAL_ERROR "check-softfloat: no instructions found in ${FILE} (wrong objdump?)")
endif()
if(fpu_lines)
  list(LENGTH fpu_lines n)
  list(SUBLIST fpu_lines 0 10 first)
  string(REPLACE ";" "\n  " first "${first}")
  message(FATAL_ERROR "check-softfloat: ${name} holds ${n} floating-point hardware "
                      "instruction(s), first ones:\n  ${first}\n(full listing: ${listing})")
endif()
file(REMOVE "${listing}")

execute_process(COMMAND "${READELF}" -A "${FILE}"
                OUTPUT_VARIABLE attrs RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "check-softfloat: ${READELF} failed on ${FILE}: ${err}")
endif()
if(NOT attrs MATCHES "Tag_CPU_arch")
  message(FATAL_ERROR "check-softfloat: ${name} carries no ARM build attributes")
endif()
string(REGEX MATCHALL "Tag_(FP_arch|Advanced_SIMD_arch|ABI_VFP_args|ABI_HardFP_use|MPextension_use)[^\n]*"
       bad "${attrs}")
if(bad)
  string(REPLACE ";" "\n  " bad "${bad}")
  message(FATAL_ERROR "check-softfloat: ${name} is marked for a floating-point unit:\n  ${bad}")
endif()
message(STATUS "check-softfloat: ${name}: ${insn_count} instructions, no FPU use")
