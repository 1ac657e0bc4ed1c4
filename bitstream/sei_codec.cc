/*
 * Turns metadata dictionaries into NAL-ready SEI bytes and turns SEI bytes back into a dictionary.
 * Registered processors each translate one named entry to or from a TLV value or a whole SEI
 * message. On encoding, sei_codec_build_message sorts entries into plain, JSON and compressible
 * groups, then sei_codec_encode packs them into one user-data message, zipping where asked. On
 * decoding, sei_codec_decode walks messages, then their TLVs, and merges each value into the
 * result. The codec holds the processor map, the serializer and a compression buffer that its
 * calls reuse, so a codec handles one call at a time.
 */
#include "bitstream/sei_codec.h"

#include <zlib.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/zv_alloc.h"
#include "base/zv_errors.h"
#include "base/zv_json.h"
#include "base/zv_log.h"
#include "bitstream/h2645_util_rbsp.h"
#include "bitstream/sei_scene_info.h"

namespace {

// Numbers codecs created without a name. It is incremented before use, so the first one is called
// sei-codec-1, and it is atomic because codecs may be created on several threads.
std::atomic<uint32_t> g_codec_counter{0};

// Size of the stack area that inflate writes into on each round, and the limit up to which a value
// is read from there.
constexpr size_t kInflateArea = 4096;
constexpr int kZipLevel = 9;
// The largest zlib window, which accepts any window size that a zlib-format stream, such as
// compress2 writes, may declare.
constexpr int kWindowBits = 15;
// A distinct result of the inflater: the output would pass what is left of the cap.
constexpr int kInflateOverCap = ZV_EUNSUPPORTED;

// Adopts a reference the caller already holds and drops it on scope exit. It takes no reference of
// its own, so a borrowed variant must not be put in it. To hand the variant on, set v to null
// first.
struct VariantRef {
  zv_variant* v = nullptr;
  VariantRef() = default;
  explicit VariantRef(zv_variant* p) : v(p) {}
  VariantRef(const VariantRef&) = delete;
  VariantRef& operator=(const VariantRef&) = delete;
  ~VariantRef() { zv_variant_unref(v); }
};

struct MessageOwner {
  sei_message* m;
  ~MessageOwner() { sei_message_free(m); }
};

struct TlvOwner {
  sei_tlv* t = nullptr;
  ~TlvOwner() { sei_tlv_free(&t); }
};

// Inflated bytes: small values stay in the area, larger ones live in the heap block,
// which holds every byte once the total reaches the area's size.
struct Inflated {
  uint8_t area[kInflateArea];
  uint8_t* heap = nullptr;
  size_t heap_capacity = 0;
  size_t total = 0;
  Inflated() = default;
  Inflated(const Inflated&) = delete;
  Inflated& operator=(const Inflated&) = delete;
  ~Inflated() { zv_free(heap); }
  // The pointer is into this object or its heap block, so it is valid only while the object lives.
  // At a total of exactly 4096 the area still holds every byte, because the closing round of the
  // inflater writes nothing.
  const uint8_t* data() const { return total <= kInflateArea ? area : heap; }
};

// What one decode may still inflate, and the codec whose counter it shares.
struct DecodeContext {
  sei_codec* codec;
  zv_variant* result;
  // Shared by all values of one decode call, so many small compressed TLVs cannot together inflate
  // past the limit that applies to one.
  uint64_t inflate_left;
};

using Entries = std::vector<std::pair<std::string, zv_variant*>>;

// Copies the key and takes a reference on the value; ~EntryList gives that reference back. Entries
// without a key are skipped.
void collect(zv_string* key, zv_variant* value, void* user) {
  if (!key || !key->data) return;
  static_cast<Entries*>(user)->emplace_back(key->data, zv_variant_ref(value));
}

// A snapshot of a dictionary. Processors run while it is walked, and the walk does not depend on
// the dictionary staying unchanged, as keys are copied and values are referenced.
struct EntryList {
  Entries e;
  explicit EntryList(const zv_variant* dict) { zv_variant_dict_foreach(dict, collect, &e); }
  ~EntryList() {
    for (auto& p : e) zv_variant_unref(p.second);
  }
};

// Gives sei_processor_free the signature the processor map needs for its value destructor.
void free_processor(void* p) { sei_processor_free(static_cast<sei_processor*>(p)); }

// The cast is unchecked: use it only on messages of type SEI_TYPE_USER_DATA_UNREGISTERED.
sei_unregistered_data* user_data(sei_message* m) {
  return static_cast<sei_unregistered_data*>(sei_message_payload(m));
}

bool is_dict(const zv_variant* v) { return v && v->type == ZV_VARIANT_DICT; }

// Instances are created with the codec but opened here, on first use, with the codec's params.
// Null means that no processor is registered under the name.
sei_processor* get_sei_payload_processor(sei_codec* c, const char* name) {
  auto* p = static_cast<sei_processor*>(zv_hashmap_get(c->processors, name));
  if (!p || sei_processor_is_open(p)) return p;
  int rc = sei_processor_open(p, c->params);
  ZV_LOGE("sei processor '%s' open ret %d", name, rc);
  return p;
}

// Inflates a zlib stream round by round through the area, moving bytes to the heap once the total
// reaches 4096. For 5000 bytes, round one copies 4096 into a new 16384-byte block and round two
// adds 904 at offset 4096. The caller passes a fresh Inflated, whose destructor frees the block on
// failure too.
int sei_codec_unzip(Inflated* out, const uint8_t* bytes, uint64_t n, uint64_t cap) {
  z_stream zs;
  std::memset(&zs, 0, sizeof zs);
  // avail_in is a 32-bit count, so a larger input would be cut short by the cast below.
  if (n > UINT32_MAX) return ZV_EFAIL;
  if (inflateInit2_(&zs, kWindowBits, ZLIB_VERSION, static_cast<int>(sizeof(z_stream))) != Z_OK)
    return ZV_EFAIL;
  zs.next_in = const_cast<Bytef*>(bytes);
  zs.avail_in = static_cast<uInt>(n);
  int result = ZV_OK;
  for (;;) {
    zs.next_out = out->area;
    zs.avail_out = kInflateArea;
    int rc = inflate(&zs, Z_NO_FLUSH);
    if (rc == Z_NEED_DICT || rc == Z_DATA_ERROR || rc == Z_MEM_ERROR || rc == Z_STREAM_ERROR) {
      result = ZV_EFAIL;
      break;
    }
    size_t got = kInflateArea - zs.avail_out;
    // Tested before the bytes are counted, so total never exceeds cap. This also keeps the clamp
    // of want to cap below from making the block smaller than total.
    if (out->total + got > cap) {
      result = kInflateOverCap;
      break;
    }
    out->total += got;
    // Below 4096 bytes the area alone is enough and no heap is used. The test of got skips the
    // copy on a closing round that produced nothing.
    if (out->total >= kInflateArea && got) {
      if (out->total > out->heap_capacity) {
        // Doubling, but never past the cap, so a bomb costs at most about 1.5 x the cap.
        size_t want = out->heap_capacity ? out->heap_capacity * 2 : 4 * kInflateArea;
        if (want < out->total) want = out->total;
        if (want > cap) want = static_cast<size_t>(cap);
        auto* grown = static_cast<uint8_t*>(zv_realloc(out->heap, want));
        if (!grown) {
          result = ZV_EFAIL;
          break;
        }
        out->heap = grown;
        out->heap_capacity = want;
      }
      // total already includes this round, so the round's bytes start at total - got.
      std::memcpy(out->heap + out->total - got, out->area, got);
    }
    // A full area may hide more output, so only a round that leaves room ends the loop. An output
    // of exactly 4096 bytes therefore takes a second round that yields 0.
    if (zs.avail_out != 0) break;
  }
  inflateEnd(&zs);
  return result;
}

// Inflates against the decode's budget; logs when the cap refuses the value.
int unzip_value(DecodeContext* ctx, Inflated* out, const uint8_t* bytes, uint64_t n) {
  int rc = sei_codec_unzip(out, bytes, n, ctx->inflate_left);
  if (rc == kInflateOverCap) {
    ZV_LOGE("sei inflate over %u bytes, tlv of %llu bytes dropped", SEI_CODEC_INFLATE_CAP,
            static_cast<unsigned long long>(n));
    return rc;
  }
  // Only a successful inflation is charged. A refused or damaged value leaves the budget as it was
  // for the TLVs that follow.
  if (rc == ZV_OK) ctx->inflate_left -= out->total;
  return rc;
}

// Deflates the bytes into the codec's reusable buffer and appends the result to d as one TLV. The
// next call overwrites that buffer.
int zip_data(sei_codec* c, sei_unregistered_data* d, uint8_t type, const uint8_t* bytes, uint64_t n) {
  if (n > UINT32_MAX) return ZV_EINVAL;
  uLong bound = compressBound(static_cast<uLong>(n));
  if (bound > UINT32_MAX) return ZV_EINVAL;
  // compressBound gives the worst-case size, so once the buffer is that large compress2 cannot run
  // out of room. The buffer only grows and is kept for later calls.
  if (c->zip.capacity < bound) {
    auto* grown = static_cast<uint8_t*>(zv_realloc(c->zip.data, bound));
    if (!grown) return ZV_ENOMEM;
    c->zip.data = grown;
    c->zip.capacity = static_cast<uint32_t>(bound);
  }
  // In and out value: compress2 reads the room available from it and stores the number of bytes
  // written.
  uLongf size = c->zip.capacity;
  int rc = compress2(c->zip.data, &size, bytes, static_cast<uLong>(n), kZipLevel);
  c->zip.size = static_cast<uint32_t>(size);
  if (zv_log_level_enabled(ZV_LOG_DEBUG))
    ZV_LOGD("sei compress:%d,%u,%d,%.1f", rc, c->zip.size, static_cast<int>(n),
            n ? static_cast<double>(c->zip.size) / static_cast<double>(n) : 0.0);
  if (rc != Z_OK) {
    ZV_LOGE("zip failed %d", rc);
    return ZV_EFAIL;
  }
  return sei_unregistered_data_tlv_append(d, type, c->zip.data, c->zip.size);
}

// Logs the first failure and then one in every 2000, that is at counts 0, 2000, 4000, so a
// continuously damaged stream does not flood the log.
void rate_limited_read_failure(sei_codec* c, int rc) {
  if (c->log_count % 2000 == 0) ZV_LOGE("sei message read %d log_count %d", -rc, static_cast<int>(c->log_count));
  ++c->log_count;
}

// Must pass before a TLV is decoded. The decoders subtract the 4-byte header from the unsigned
// length, and a length of 3 would wrap to a huge value size.
bool tlv_length_ok(const sei_tlv* t) {
  if (t->length >= SEI_CODEC_TLV_MIN_LENGTH && t->length <= SEI_CODEC_TLV_MAX_LENGTH) return true;
  ZV_LOGE("invald tlv len %u", t->length);
  return false;
}

void set_entry(zv_string* key, zv_variant* value, void* result) {
  if (key && key->data) zv_variant_dict_set(static_cast<zv_variant*>(result), key->data, value);
}

// Merges a parsed JSON object into the result's top level; false when it does not parse.
bool merge_json(DecodeContext* ctx, const uint8_t* text, uint64_t n) {
  // The parser takes a signed 32-bit length, so larger texts are refused before the cast.
  if (n == 0 || n > INT32_MAX) return false;
  VariantRef parsed(zv_json_to_variant_len(reinterpret_cast<const char*>(text), static_cast<int32_t>(n)));
  if (!parsed.v) return false;
  // Each entry replaces the result's own under its key; the parsed values are handed
  // over as they stand, since nothing else holds them.
  if (is_dict(parsed.v)) zv_variant_dict_foreach(parsed.v, set_entry, ctx->result);
  return true;
}

// Merges a JSON TLV into the result. With deflated set the value is inflated first, and if that
// fails the same bytes are tried as plain JSON, so uncompressed senders are understood as well.
int do_json_interchange_processor_decode(DecodeContext* ctx, const sei_tlv* t, bool deflated) {
  const uint8_t* value = t->value;
  uint64_t n = t->length - SEI_TLV_HEADER_SIZE;
  if (!deflated) {
    if (merge_json(ctx, value, n)) return ZV_OK;
    ZV_LOGW("invalid data");
    return ZV_EFAIL;
  }
  Inflated text;
  int rc = unzip_value(ctx, &text, value, n);
  // A value over the cap did look like a zlib stream, so it is dropped without the plain-text
  // attempt.
  if (rc == kInflateOverCap) return ZV_EFAIL;
  if (rc == ZV_OK) {
    merge_json(ctx, text.data(), text.total);
    return ZV_OK;
  }
  if (merge_json(ctx, value, n)) return ZV_OK;
  ZV_LOGW("try raw convert failed");
  return ZV_EFAIL;
}

// Decodes one TLV through the processor registered for its type and stores the value under the
// processor's name. in_zip says the bytes come from an inflated group, where entries are not
// compressed a second time.
int do_processor_decode(DecodeContext* ctx, const sei_tlv* t, bool in_zip) {
  sei_codec* c = ctx->codec;
  // The range test must come first, as the type comes from the stream and indexes processor_names.
  // Types without a processor have a null name there.
  if (t->type >= SEI_TLV_TYPE_COUNT || !c->processor_names[t->type]) return ZV_EFAIL;
  const char* name = c->processor_names[t->type];
  sei_processor* p = get_sei_payload_processor(c, name);
  if (!p) return ZV_EFAIL;
  zv_variant* out = nullptr;
  int rc;
  bool compressible = p->entry->desc->flags & SEI_PROCESSOR_COMPRESSIBLE;
  if (!in_zip && compressible) {
    Inflated plain;
    rc = unzip_value(ctx, &plain, t->value, t->length - SEI_TLV_HEADER_SIZE);
    if (rc != ZV_OK) {
      ZV_LOGE("type %d len %d unzip failed %d", t->type, static_cast<int>(t->length), rc);
      return rc;
    }
    // The processor sees the inflated bytes; the length field holds their count.
    sei_tlv inflated = {t->type, static_cast<uint32_t>(plain.total), const_cast<uint8_t*>(plain.data())};
    rc = sei_processor_decode(p, &inflated, &out);
  } else {
    rc = sei_processor_decode(p, t, &out);
  }
  if (rc != ZV_OK) ZV_LOGE("sei processor type %d len %d decode %d", t->type, static_cast<int>(t->length), rc);
  if (out) {
    zv_variant_dict_set(ctx->result, p->entry->name, out);
    // Drops this function's own reference; the dictionary is expected to hold its own.
    zv_variant_unref(out);
  }
  return rc;
}

// Inflates a group and decodes the TLVs inside it. Failures stay local, so the result is ZV_OK
// even when the group cannot be inflated, and the caller goes on with the next TLV.
int do_zip_processor_decode(DecodeContext* ctx, const sei_tlv* t) {
  Inflated group;
  if (unzip_value(ctx, &group, t->value, t->length - SEI_TLV_HEADER_SIZE) != ZV_OK) return ZV_OK;
  bit_reader r;
  // The reader points into group, which must therefore outlive the loop.
  bit_reader_init(&r, group.data(), group.total);
  int rc;
  for (;;) {
    TlvOwner inner;
    rc = sei_unregistered_data_tlv_read_raw(&r, &inner.t);
    if (rc != ZV_OK) break;
    if (!tlv_length_ok(inner.t)) continue;
    // Types are dispatched without a case for SEI_TLV_ZIP_GROUP. A group within a group reaches
    // do_processor_decode, finds no processor name and is ignored, so input cannot cause
    // recursion.
    if (inner.t->type == SEI_TLV_JSON)
      do_json_interchange_processor_decode(ctx, inner.t, false);
    else
      do_processor_decode(ctx, inner.t, true);
  }
  if (rc != ZV_EEND) rate_limited_read_failure(ctx->codec, rc);
  return ZV_OK;
}

// Decodes the TLVs of one user-data message in order. Results of single TLVs are ignored, so one
// bad value does not cost the others; a later value with the same key replaces an earlier one.
void decode_user_data(DecodeContext* ctx, sei_message* m) {
  int rc;
  for (;;) {
    TlvOwner t;
    rc = sei_unregistered_data_tlv_read(m, &t.t);
    if (rc != ZV_OK) break;
    if (!tlv_length_ok(t.t)) continue;
    if (t.t->type == SEI_TLV_ZIP_GROUP)
      do_zip_processor_decode(ctx, t.t);
    else if (t.t->type == SEI_TLV_JSON)
      do_json_interchange_processor_decode(ctx, t.t, true);
    else
      do_processor_decode(ctx, t.t, false);
  }
  if (rc != ZV_EEND) ZV_LOGE("sei message unregistered tlv read %d", rc);
}

}  // namespace

// Builds a codec with one processor instance per usable registry row. The params are copied, the
// owner pointer is only stored, and on failure *out stays null.
int sei_codec_create(sei_codec** out, const char* name, const zv_variant* params, void* owner) {
  if (!out) return ZV_EINVAL;
  *out = nullptr;
  // Zeroed memory lets sei_codec_destroy run on a half-built codec, and it leaves processor_names
  // null for types that get no processor.
  auto* c = static_cast<sei_codec*>(zv_mallocz(sizeof(sei_codec)));
  if (!c) return ZV_ENOMEM;
  c->owner = owner;
  if (name) {
    c->name = zv_strdup(name);
  } else {
    char buf[32];
    std::snprintf(buf, sizeof buf, "sei-codec-%u", ++g_codec_counter);
    c->name = zv_strdup(buf);
  }
  c->params = params ? zv_variant_copy(nullptr, params) : zv_variant_new_dict();
  c->processors = zv_hashmap_new(zv_hash_eq_str, zv_hash_djb2_str);
  if (!c->name || !c->params || !c->processors) {
    sei_codec_destroy(c);
    return ZV_ENOMEM;
  }
  // From here the map owns its keys and instances, so freeing the map closes and frees them.
  zv_hashmap_set_destructors(c->processors, zv_free, free_processor);
  c->encoder = zv_variant_dict_get_int32(c->params, "encoder", 0) != 0;
  c->standard = zv_variant_dict_get_uint32(c->params, "standard", 0);
  for (uint32_t i = 0; i < sei_processor_count(); ++i) {
    const sei_processor_entry* e = sei_processor_get(i);
    // Zip groups and JSON are handled by the codec itself and get no instance. The upper bound
    // keeps the write to processor_names in range.
    if (!e->name || e->tlv_type == SEI_TLV_ZIP_GROUP || e->tlv_type == SEI_TLV_JSON ||
        e->tlv_type >= SEI_TLV_TYPE_COUNT)
      continue;
    if (!e->desc) {
      ZV_LOGD("ignore '%s'", e->name);
      continue;
    }
    sei_processor* p = sei_processor_create(e, c);
    char* key = zv_strdup(e->name);
    bool stored = p && key && zv_hashmap_put(c->processors, key, p);
    if (!stored) {
      // A put that failed growing the table afterwards has stored the entry all the same.
      if (!p || zv_hashmap_get(c->processors, e->name) != p) {
        sei_processor_free(p);
        zv_free(key);
      }
      sei_codec_destroy(c);
      return ZV_ENOMEM;
    }
    // The name is borrowed from the registry row, not copied.
    c->processor_names[e->tlv_type] = e->name;
  }
  // The "encoder" param decides the kind of serializer. A decoder starts with an empty reader that
  // sei_codec_decode points at each input.
  int rc = c->encoder ? sei_writer_alloc(&c->serializer, c->standard)
                      : sei_reader_alloc(&c->serializer, nullptr, 0, c->standard);
  if (rc != ZV_OK) {
    ZV_LOGE("sei_serialization open failed");
    sei_codec_destroy(c);
    return rc;
  }
  *out = c;
  return ZV_OK;
}

void sei_codec_destroy(sei_codec* c) {
  if (!c) return;
  // Goes first: the instances were created with a pointer to this codec, so they are closed while
  // the rest of it still exists.
  zv_hashmap_free(c->processors);  // closes and frees the instances
  zv_variant_unref(c->params);
  if (c->serializer) sei_writer_free(&c->serializer);
  zv_free(c->zip.data);
  zv_free(c->name);
  zv_free(c);
}

// Passing null removes the callback, after which sei_codec_notify does nothing.
void sei_codec_set_callback(sei_codec* c, sei_codec_callback callback) {
  if (c) c->callback = callback;
}

void sei_codec_notify(sei_codec* c, int code) {
  if (c && c->callback) c->callback(c->owner, code);
}

// Offers every entry to every processor that has a set_option. A refusal is only logged, so ZV_OK
// does not mean that each option was accepted.
int sei_codec_set_params(sei_codec* c, const zv_variant* params) {
  if (!c || !params) return ZV_EINVAL;
  EntryList entries(params);
  for (auto& [key, value] : entries.e) {
    void* k;
    void* v;
    int32_t index = -1;
    while (zv_hashmap_next(c->processors, &k, &v, &index)) {
      auto* p = static_cast<sei_processor*>(v);
      if (!p->entry->desc->set_option) continue;
      int rc = p->entry->desc->set_option(p, key.c_str(), value);
      if (rc != ZV_OK) ZV_LOGW("'%s' config failed %d", p->entry->name, rc);
    }
  }
  return ZV_OK;
}

// Sorts metadata into the layout sei_codec_encode expects. With a JSON entry a, a compressible
// entry b and another entry c, the result is {c, keyvalues: {a}, compressible: {b}}. Names without
// a registry row are left out, and null is returned when nothing matched. The caller owns the
// result.
zv_variant* sei_codec_build_message(const zv_variant* metadata) {
  if (!is_dict(metadata)) return nullptr;
  VariantRef keyvalues;
  VariantRef compressible;
  VariantRef top(zv_variant_new_dict());
  if (!top.v) return nullptr;
  bool any = false;
  for (uint32_t i = 0; i < sei_processor_count(); ++i) {
    const sei_processor_entry* e = sei_processor_get(i);
    if (!e->name) continue;
    VariantRef value(zv_variant_dict_get(metadata, e->name));
    if (!value.v) continue;
    // convert may replace the value with another form; a null result leaves the entry out.
    if (e->convert) {
      zv_variant* converted = e->convert(value.v);
      zv_variant_unref(value.v);
      value.v = converted;
      if (!value.v) continue;
    }
    zv_variant* target = top.v;
    if (e->tlv_type == SEI_TLV_JSON) {
      // The two inner dictionaries are created on first need, so their presence tells the encoder
      // that they hold something.
      if (!keyvalues.v) keyvalues.v = zv_variant_new_dict();
      target = keyvalues.v;
    } else if (e->desc && (e->desc->flags & SEI_PROCESSOR_COMPRESSIBLE)) {
      if (!compressible.v) compressible.v = zv_variant_new_dict();
      target = compressible.v;
    }
    if (!target) return nullptr;
    zv_variant_dict_set(target, e->name, value.v);
    any = true;
  }
  if (!any) return nullptr;
  if (keyvalues.v) zv_variant_dict_set(top.v, "keyvalues", keyvalues.v);
  if (compressible.v) zv_variant_dict_set(top.v, "compressible", compressible.v);
  zv_variant* out = top.v;
  // Releases ownership so that the destructor of top does not drop the reference being returned.
  top.v = nullptr;
  return out;
}

namespace {

// One entry's value through its processor, into the main message, the zip group or the
// writer. Failures are logged and leave the other entries alone.
void encode_entry(sei_codec* c, const std::string& name, const zv_variant* value,
                  sei_message* main_msg, sei_message* group) {
  sei_processor* p = get_sei_payload_processor(c, name.c_str());
  if (!p) return;
  VariantRef out;
  int rc = sei_processor_encode(p, value, &out.v);
  if (rc != ZV_OK) {
    ZV_LOGE("'%s' codec failed %d", p->entry->name, rc);
    return;
  }
  const sei_processor_desc* d = p->entry->desc;
  auto type = static_cast<uint8_t>(p->entry->tlv_type);
  // These payload types travel as a TLV inside the shared user-data message. Any other type yields
  // a complete SEI message of its own, handled at the end.
  if (d->payload_type == 0 || d->payload_type == SEI_TYPE_USER_DATA_UNREGISTERED) {
    if (!out.v || out.v->type != ZV_VARIANT_MEMORY) {
      ZV_LOGE("'%s' codec failed %d", p->entry->name, ZV_ETYPE);
      return;
    }
    const uint8_t* bytes = out.v->value.mem;
    uint32_t n = out.v->length;
    if (d->flags & SEI_PROCESSOR_COMPRESSIBLE) {
      // Within a group the bytes go in uncompressed, because the group is deflated as a whole
      // later. Without one, the value is deflated on its own.
      if (group) {
        rc = sei_unregistered_data_tlv_append(user_data(group), type, bytes, n);
        if (rc != ZV_OK) ZV_LOGE("'%s' sei zip and message group write failed %d", p->entry->name, rc);
      } else {
        rc = zip_data(c, user_data(main_msg), type, bytes, n);
        if (rc != ZV_OK) ZV_LOGE("'%s' sei compressible message write failed %d", p->entry->name, rc);
      }
    } else {
      rc = sei_unregistered_data_tlv_append(user_data(main_msg), type, bytes, n);
      if (rc != ZV_OK) ZV_LOGE("'%s' sei message grop write failed %d", p->entry->name, rc);
    }
    return;
  }
  // The message still belongs to the variant, which releases it when out goes out of scope, after
  // the write.
  auto* m = out.v && out.v->type == ZV_VARIANT_AUTOPTR ? static_cast<sei_message*>(zv_variant_get_autoptr(out.v)) : nullptr;
  rc = m ? sei_message_write(c->serializer, m) : ZV_ETYPE;
  if (rc != ZV_OK) ZV_LOGE("'%s' sei message type %d write failed %d", p->entry->name, static_cast<int>(d->payload_type), rc);
}

}  // namespace

// Encodes a dictionary laid out by sei_codec_build_message into one buffer that the caller then
// owns. The "compressible" and "keyvalues" entries are removed from the caller's message on the
// way.
int sei_codec_encode(sei_codec* c, zv_variant* message, h2645_buffer** out) {
  // The serializer's buffer is the sign of a writer, so a codec opened for decoding is refused
  // here.
  if (!c || !out || !c->serializer || !c->serializer->buffer) return ZV_EINVAL;
  *out = nullptr;
  sei_writer_reset(c->serializer);
  MessageOwner main_msg{sei_message_alloc(SEI_TYPE_USER_DATA_UNREGISTERED)};
  if (!main_msg.m) return ZV_ENOMEM;

  // The references are taken before the removal below, which could otherwise free both
  // dictionaries. They are removed so that the walk over the top level meets only plain entries.
  VariantRef compressible(zv_variant_dict_get(message, "compressible"));
  VariantRef keyvalues(zv_variant_dict_get(message, "keyvalues"));
  zv_variant_dict_remove(message, "compressible");
  zv_variant_dict_remove(message, "keyvalues");

  MessageOwner group{nullptr};
  // Grouping needs at least two things to compress together. One compressible entry alone is
  // deflated as its own TLV; with a second one, or with keyvalues, all share one zip group.
  // Keyvalues alone need no group either.
  if (compressible.v && (keyvalues.v || zv_variant_dict_count(compressible.v) >= 2)) {
    group.m = sei_message_alloc(SEI_TYPE_USER_DATA_UNREGISTERED);
    if (!group.m) return ZV_ENOMEM;
  }

  if (keyvalues.v) {
    zv_string* json = zv_json_from_variant(keyvalues.v, true);
    if (!json) {
      ZV_LOGE("'%s' codec failed %d", "keyvalues", ZV_EFAIL);
    } else {
      const auto* text = reinterpret_cast<const uint8_t*>(json->data);
      int rc = group.m ? sei_unregistered_data_tlv_append(user_data(group.m), SEI_TLV_JSON, text, json->length)
                       : zip_data(c, user_data(main_msg.m), SEI_TLV_JSON, text, json->length);
      if (rc != ZV_OK) ZV_LOGE("'%s' sei message grop write failed %d", "keyvalues", rc);
      zv_string_free(json);
    }
  }

  {
    EntryList top(message);
    for (auto& [name, value] : top.e) encode_entry(c, name, value, main_msg.m, group.m);
  }
  if (compressible.v) {
    EntryList inner(compressible.v);
    for (auto& [name, value] : inner.e) encode_entry(c, name, value, main_msg.m, group.m);
  }

  // Runs after both walks, when the group is complete. A group left empty because its entries
  // failed is not written.
  if (group.m) {
    sei_unregistered_data* g = user_data(group.m);
    if (g->size) {
      int rc = zip_data(c, user_data(main_msg.m), SEI_TLV_ZIP_GROUP, g->data, g->size);
      if (rc != ZV_OK) ZV_LOGE("sei zip group write failed %d", rc);
    }
  }

  // Processors with their own payload type have already written to the serializer, so their
  // messages precede this one in the output.
  int rc = sei_message_write(c->serializer, main_msg.m);
  if (rc != ZV_OK) ZV_LOGE("sei message group write failed %d", rc);
  const uint8_t* rbsp = nullptr;
  uint64_t size = 0;
  rc = sei_writer_finish(c->serializer, &rbsp, &size);
  if (rc != ZV_OK) {
    ZV_LOGE("sei get rbsp failed %d", rc);
    return rc;
  }
  auto* holder = static_cast<h2645_buffer*>(zv_mallocz(sizeof(h2645_buffer)));
  if (!holder) return ZV_ENOMEM;
  // Room for emulation prevention bytes, at worst one for every two bytes after the first two. Ten
  // zero bytes need 4 of them, and 10 + 9 / 2 gives 14. The size is at least 1 because the
  // trailing bits were appended, so size - 1 does not wrap.
  uint64_t cap = size + (size - 1) / 2;
  holder->data = static_cast<uint8_t*>(zv_malloc(cap));
  if (!holder->data) {
    zv_free(holder);
    return ZV_ENOMEM;
  }
  holder->capacity = cap;
  holder->length = static_cast<uint64_t>(avc_rbsp_to_nal(holder->data, rbsp, static_cast<int64_t>(size)));
  *out = holder;
  return ZV_OK;
}

// Decodes all messages in data into *result. A null *result gets a new dictionary that the caller
// owns; an existing one is merged into, with new values replacing old ones under the same key.
// Damaged data still returns ZV_OK with whatever was decoded before the damage.
int sei_codec_decode(sei_codec* c, const uint8_t* data, uint64_t size, zv_variant** result) {
  if (!c || !data || size == 0 || !result || !c->serializer) return ZV_EINVAL;
  bool created = false;
  if (!*result) {
    *result = zv_variant_new_dict();
    if (!*result) return ZV_ENOMEM;
    created = true;
  } else if (!is_dict(*result)) {
    return ZV_EINVAL;
  }
  // Each call starts with a full inflate budget.
  DecodeContext ctx{c, *result, SEI_CODEC_INFLATE_CAP};
  sei_reader_init(c->serializer, data, size);
  int rc;
  for (;;) {
    MessageOwner m{nullptr};
    rc = sei_message_read(c->serializer, &m.m);
    if (rc != ZV_OK) break;
    if (m.m->payloadType == SEI_TYPE_USER_DATA_UNREGISTERED) {
      decode_user_data(&ctx, m.m);
    } else if (m.m->payloadType == SEI_TYPE_SCENE_INFO) {
      auto* info = static_cast<sei_scene_info*>(sei_message_payload(m.m));
      zv_variant_dict_set_uint32(*result, "scene", info->scene_id);
    }
  }
  // A writer's cursor must not keep pointing at the caller's bytes.
  if (c->serializer->buffer) sei_writer_reset(c->serializer);
  if (rc != ZV_EEND) rate_limited_read_failure(c, rc);
  if (rc == ZV_ENOMEM) {
    // Only a dictionary made by this call is taken back. One supplied by the caller stays, with
    // the entries merged so far.
    if (created) {
      zv_variant_unref(*result);
      *result = nullptr;
    }
    return ZV_ENOMEM;
  }
  return ZV_OK;
}
