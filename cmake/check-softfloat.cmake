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
#
# A statically linked program (the board's) also holds the C library's and
# the compiler runtime's own code. A few of their functions touch the VFP
# registers, but only after testing the kernel's HWCAP_VFP bit at run time
# (the floating-point environment, setjmp/longjmp, the rounding mode that
# printf and strtod read) or when unwinding a frame that saved VFP registers,
# which soft-float code never does: on a board without a floating-point unit
# those instructions never run. They are allowed in those functions alone, so
# the check needs the symbol table: a stripped program with any such
# instruction fails (check the unstripped one, and compare the stripped file
# with it).
set(allowed_system_functions
    __fegetround __feholdexcept __fesetenv __fesetround __feupdateenv __fegetenv
    __sigsetjmp __longjmp __printf_fp_l __printf_fphex round_and_return
    __gnu_Unwind_Save_VFP __gnu_Unwind_Restore_VFP
    __gnu_Unwind_Save_VFP_D __gnu_Unwind_Restore_VFP_D
    __gnu_Unwind_Save_VFP_D_16_to_31 __gnu_Unwind_Restore_VFP_D_16_to_31)
cmake_policy(SET CMP0057 NEW)  # if(... IN_LIST ...) in script mode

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
# An instruction line: "  1234:\tmnemonic\toperands"; a function's first
# line: "00012340 <name>:".
set(fpu_regex "^ *[0-9a-f]+:\t(v[a-z0-9]+|f[a-z0-9]+|(ldc|stc|mcr|mrc|cdp|mcrr|mrrc)[a-z0-9]*\tp?1[01],)[.\t ]")
set(function_regex "^[0-9a-f]+ <([^>]+)>:$")
file(STRINGS "${listing}" fpu_and_functions REGEX "${fpu_regex}|${function_regex}")
file(STRINGS "${listing}" insn_lines REGEX "^ *[0-9a-f]+:\t[a-z]")
list(LENGTH insn_lines insn_count)
if(insn_count EQUAL 0)
  message(FATAL_ERROR "check-softfloat: no instructions found in ${FILE} (wrong objdump?)")
endif()
set(fpu_lines)
set(allowed_seen)
set(fn "")
foreach(line IN LISTS fpu_and_functions)
  if(line MATCHES "${function_regex}")
    set(fn "${CMAKE_MATCH_1}")
  elseif(fn IN_LIST allowed_system_functions)
    list(APPEND allowed_seen "${fn}")
  else()
    list(APPEND fpu_lines "${line}  (in ${fn})")
  endif()
endforeach()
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
set(behind_hwcap "")
if(allowed_seen)
  list(REMOVE_DUPLICATES allowed_seen)
  list(LENGTH allowed_seen n)
  set(behind_hwcap " (the system libraries' ${n} HWCAP-guarded functions apart)")
endif()
message(STATUS "check-softfloat: ${name}: ${insn_count} instructions, no FPU use${behind_hwcap}")
