// Packing and unpacking arrays by format, and formatted appends.
#include <stdarg.h>
#include "base/zv_variant.h"

#include "base/zv_errors.h"

#include <stdio.h>
#include <string.h>

#include <atomic>
#include <new>

#include "base/zv_alloc.h"
#include "base/zv_std_alloc.h"

#include "base/zv_variant_internal.h"

using namespace zv_variant_detail;

namespace {

// One source of packing arguments: the variadic list or a block of 8-byte slots.
struct VaArgs {
  // Points at the caller's list, so each read advances the same list that the caller started and
  // must end with va_end. Variadic arguments arrive promoted, which is why the narrow letters read
  // an int and 'f' reads a double.
  va_list* ap;
  int i() { return va_arg(*ap, int); }
  unsigned u() { return va_arg(*ap, unsigned); }
  long long x() { return va_arg(*ap, long long); }
  double d() { return va_arg(*ap, double); }
  void* p() { return va_arg(*ap, void*); }
};

struct SlotArgs {
  // Moves one slot per read with no length to stop at, so the block must hold every slot its
  // letters take: "ias" needs 1 + 2 + 3 = 6.
  const uint64_t* slot;
  uint64_t next() { return *slot++; }
  // Keeps the low 32 bits, so a slot of 0x1FFFFFFFF reads as -1.
  int i() { return static_cast<int>(next()); }
  unsigned u() { return static_cast<unsigned>(next()); }
  long long x() { return static_cast<long long>(next()); }
  double d() {
    uint64_t bits = next();
    double out;
    memcpy(&out, &bits, sizeof out);
    return out;
  }
  void* p() { return reinterpret_cast<void*>(static_cast<uintptr_t>(next())); }
};

// The callers have already checked the array and the format. Args comes by reference because each
// letter must continue where the previous one stopped reading.
template <typename Args>
void pack_into(zv_variant* array, const char* format, Args& args) {
  for (const char* f = format; *f; ++f) {
    switch (*f) {
      case 'b':
        // Tests the whole int before storing, so 256 becomes true here, although load_bits<bool>
        // would read a raw 256 as false.
        zv_variant_array_append_bool(array, args.i() != 0);
        break;
      case 'o':
        // The narrow integer letters keep the low bits without a range check: 300 under 'o' is
        // stored as 44.
        zv_variant_array_append_int8(array, static_cast<int8_t>(args.i()));
        break;
      case 'y':
        zv_variant_array_append_uint8(array, static_cast<uint8_t>(args.i()));
        break;
      case 'n':
        zv_variant_array_append_int16(array, static_cast<int16_t>(args.i()));
        break;
      case 'q':
        zv_variant_array_append_uint16(array, static_cast<uint16_t>(args.i()));
        break;
      case 'i':
        zv_variant_array_append_int32(array, args.i());
        break;
      case 'u':
        zv_variant_array_append_uint32(array, args.u());
        break;
      case 'x':
        zv_variant_array_append_int64(array, args.x());
        break;
      case 't':
        zv_variant_array_append_uint64(array, static_cast<uint64_t>(args.x()));
        break;
      case 'f':
        // A slot for 'f' must therefore hold the bits of a double, not those of a float.
        zv_variant_array_append_float(array, static_cast<float>(args.d()));
        break;
      case 'd':
        zv_variant_array_append_double(array, args.d());
        break;
      case 'c':
        zv_variant_array_append_string(array, static_cast<const char*>(args.p()));
        break;
      case '*':
        zv_variant_array_append_ptr(array, args.p());
        break;
      case 'a': {
        // Separate statements fix the reading order. C++ leaves the evaluation order of call
        // arguments unspecified, so reading both inside the call could swap pointer and
        // destructor.
        void* ptr = args.p();
        auto destructor = reinterpret_cast<zv_variant_destructor_fn>(args.p());
        zv_variant_array_append_autoptr(array, ptr, destructor);
        break;
      }
      case 's': {
        // Read one by one for the same reason: object, ref, unref.
        void* object = args.p();
        auto ref = reinterpret_cast<zv_variant_ref_fn>(args.p());
        auto unref = reinterpret_cast<zv_variant_unref_fn>(args.p());
        zv_variant_array_append_sharedptr(array, object, ref, unref);
        break;
      }
      default:
        break;  // not a type letter: nothing appended, no argument taken
    }
  }
}

bool bad_format(const char* format) { return !format || !format[0]; }

}  // namespace

extern "C" {

void zv_variant_array_pack(zv_variant* array, const char* format, ...) {
  if (!is_array(array) || bad_format(format)) return;
  va_list ap;
  va_start(ap, format);
  VaArgs args{&ap};
  pack_into(array, format, args);
  va_end(ap);
}

void zv_variant_array_vpack(zv_variant* array, const char* format, const uint64_t* slots) {
  if (!is_array(array) || bad_format(format) || !slots) return;
  SlotArgs args{slots};
  pack_into(array, format, args);
}

void zv_variant_array_append_vpack(zv_variant* array, const uint64_t* block) {
  if (!block) return;
  zv_variant_array_vpack(array, reinterpret_cast<const char*>(static_cast<uintptr_t>(block[0])),
                         block + 1);
}

zv_variant* zv_variant_new_array_pack(const char* format, ...) {
  // An empty format gives null, not an empty array; a format holding only unknown letters does
  // give an empty array.
  if (bad_format(format)) return nullptr;
  zv_variant* array = zv_variant_new_array();
  if (!array) return nullptr;
  va_list ap;
  va_start(ap, format);
  VaArgs args{&ap};
  pack_into(array, format, args);
  va_end(ap);
  return array;
}

zv_variant* zv_variant_new_array_vpack(const uint64_t* block) {
  if (!block || bad_format(reinterpret_cast<const char*>(static_cast<uintptr_t>(block[0]))))
    return nullptr;
  zv_variant* array = zv_variant_new_array();
  // Needs no null check: if the allocation failed, is_array rejects the null and null is returned.
  zv_variant_array_append_vpack(array, block);
  return array;
}

int zv_variant_array_unpack(const zv_variant* array, const char* format, ...) {
  if (!is_array(array) || bad_format(format)) return 0;
  va_list ap;
  va_start(ap, format);
  int letters = 0;
  uint32_t index = 0;
  int result = 0;
  for (const char* f = format; *f; ++f, ++index) {
    ++letters;
    const zv_variant* e = borrow_at(array, index);
    if (!e) {
      // Only marks the failure, which the final return turns into 0. With "iii" and two elements,
      // the first two outputs are written and the result is 0.
      result = -1;
      break;
    }
    switch (*f) {
      case 'b':
      case 'o':
      case 'y':
        *static_cast<uint8_t*>(va_arg(ap, void*)) = load_bits<uint8_t>(e);
        break;
      case 'n':
      case 'q':
        *static_cast<uint16_t*>(va_arg(ap, void*)) = load_bits<uint16_t>(e);
        break;
      case 'i':
      case 'u':
      // Copies the four stored bytes, so the output here is a float*, although packing takes a
      // double.
      case 'f':
        *static_cast<uint32_t*>(va_arg(ap, void*)) = load_bits<uint32_t>(e);
        break;
      case 'x':
      case 't':
      case 'd':
        *static_cast<uint64_t*>(va_arg(ap, void*)) = e->value.bits;
        break;
      // The text is lent, not copied, so it must not be freed or used after the element releases
      // it.
      case 'c':
        // Only a string element has text; another payload word is no pointer to hand out.
        *static_cast<const char**>(va_arg(ap, void*)) =
            e->type == ZV_VARIANT_STRING ? e->value.str : nullptr;
        break;
      // One output pointer for each of these letters, unlike packing, where 'a' takes two
      // arguments and 's' three.
      case '*':
      case 'a':
      case 's':
        *static_cast<void**>(va_arg(ap, void*)) = zv_variant_get_pointer(e);
        break;
      default:
        // Packing adds no element for such a letter, so "i,i" packs two elements but unpacks
        // indexes 0 and 2, and fails on that same array.
        break;  // skips element index, takes no pointer
    }
  }
  va_end(ap);
  // Skipped letters count too: "i,i" on three elements returns 3 with two outputs written.
  return result < 0 ? 0 : letters;
}

int zv_variant_array_append_format(zv_variant* array, const char* fmt, ...) {
  if (!array || !fmt) return ZV_EINVAL;
  char buf[4096];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n < 0) return -1;
  // vsnprintf returns the length the full text would have had, so 5000 must be cut to the 4095
  // bytes that buf really holds before its terminator.
  zv_variant* v = zv_variant_new_string_len(buf, static_cast<uint32_t>(n > 4095 ? 4095 : n));
  if (!v) return ZV_ENOMEM;
  zv_variant_array_append(array, v);
  // The array took its own reference, so dropping this one leaves it as the holder.
  zv_variant_unref(v);
  return 0;
}

}  // extern "C"
