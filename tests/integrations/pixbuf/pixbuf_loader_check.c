/* Drives the gdk-pixbuf loader the way viewers and thumbnailers do; run by
 * pixbuf_loader_test.sh with GDK_PIXBUF_MODULE_FILE naming a cache that lists
 * the freshly built module.
 *
 *   synth W H OUT.ppm            writes a synthetic image
 *   pixels FILE.rvk EXPECTED.ppm whole-file and incremental loads give exactly the expected pixels
 *   thumbnail PNG EXPECTED.ppm SIZE
 *                                a thumbnail of SIZE: exact pixels at the image's own size, else scaled
 *   damage IN.rvk OUT.rvk KIND   writes a damaged copy (kinds: see Damage)
 *   load FILE                    loads like a viewer; on failure prints the error, exits 1
 *   sweep FILE.rvk EXPECTED.ppm  every prefix and every flipped byte fails cleanly or gives the image
 *
 * Exit status 0 when every check passes, 1 for a failed load (load), else 2. */
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib/gstdio.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int failures = 0;

#define CHECK(condition, ...)                                                       \
  do {                                                                              \
    if (!(condition)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s: ", __FILE__, __LINE__, #condition); \
      fprintf(stderr, __VA_ARGS__);                                                 \
      fprintf(stderr, "\n");                                                        \
      ++failures;                                                                   \
    }                                                                               \
  } while (0)

typedef struct {
  int width;
  int height;
  guint8* rgb; /* rows of 3 * width bytes */
} Image;

static guint8* ReadWholeFile(const char* path, gsize* size) {
  gchar* contents = NULL;
  GError* error = NULL;
  if (!g_file_get_contents(path, &contents, size, &error)) {
    fprintf(stderr, "%s\n", error->message);
    exit(2);
  }
  return (guint8*)contents;
}

static void WriteWholeFile(const char* path, const guint8* bytes, gsize size) {
  GError* error = NULL;
  /* No fsync: the sweep writes hundreds of scratch files. */
  if (!g_file_set_contents_full(path, (const gchar*)bytes, (gssize)size, G_FILE_SET_CONTENTS_NONE, 0644, &error)) {
    fprintf(stderr, "%s\n", error->message);
    exit(2);
  }
}

/* Binary PPM with maxval 255, as the encoder, the decoder and convert write it. */
static Image ReadPpm(const char* path) {
  gsize size = 0;
  guint8* bytes = ReadWholeFile(path, &size);
  gsize pos = 2;
  unsigned fields[3] = {0, 0, 0};
  if (size < 2 || bytes[0] != 'P' || bytes[1] != '6') goto bad;
  for (int i = 0; i < 3; ++i) {
    while (pos < size && (g_ascii_isspace(bytes[pos]) || bytes[pos] == '#')) {
      if (bytes[pos] == '#')
        while (pos < size && bytes[pos] != '\n') ++pos;
      else
        ++pos;
    }
    if (pos >= size || !g_ascii_isdigit(bytes[pos])) goto bad;
    while (pos < size && g_ascii_isdigit(bytes[pos]) && fields[i] < 100000)
      fields[i] = fields[i] * 10 + (bytes[pos++] - '0');
  }
  ++pos; /* the single whitespace byte before the samples */
  if (fields[2] != 255 || fields[0] == 0 || fields[1] == 0 || size - pos < (gsize)fields[0] * fields[1] * 3) goto bad;
  Image image = {(int)fields[0], (int)fields[1], g_memdup2(bytes + pos, (gsize)fields[0] * fields[1] * 3)};
  g_free(bytes);
  return image;
bad:
  fprintf(stderr, "%s: not a binary 8-bit PPM\n", path);
  exit(2);
}

static int Synth(int width, int height, const char* path) {
  GString* ppm = g_string_new(NULL);
  g_string_append_printf(ppm, "P6\n%d %d\n255\n", width, height);
  guint32 state = 12345;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      /* Smooth gradients for the predictors, with noise so no channel is constant. */
      state = state * 1103515245u + 12345u;
      guint8 noise = (guint8)(state >> 24) & 0x0F;
      guint8 pixel[3] = {(guint8)(x * 255 / width + noise), (guint8)(y * 255 / height ^ noise),
                         (guint8)((x + y) * 7 + (state >> 16))};
      g_string_append_len(ppm, (const gchar*)pixel, 3);
    }
  }
  WriteWholeFile(path, (const guint8*)ppm->str, ppm->len);
  g_string_free(ppm, TRUE);
  return 0;
}

/* Exactly the expected pixels: 8-bit RGB without alpha, each row at the pixbuf's own stride. */
static void CheckPixels(GdkPixbuf* pixbuf, const Image* expected, const char* what) {
  CHECK(pixbuf != NULL, "%s: no pixbuf", what);
  if (pixbuf == NULL) return;
  CHECK(gdk_pixbuf_get_colorspace(pixbuf) == GDK_COLORSPACE_RGB && gdk_pixbuf_get_n_channels(pixbuf) == 3 &&
            !gdk_pixbuf_get_has_alpha(pixbuf) && gdk_pixbuf_get_bits_per_sample(pixbuf) == 8,
        "%s: not 8-bit RGB", what);
  int width = gdk_pixbuf_get_width(pixbuf), height = gdk_pixbuf_get_height(pixbuf);
  CHECK(width == expected->width && height == expected->height, "%s: %dx%d instead of %dx%d", what, width, height,
        expected->width, expected->height);
  if (width != expected->width || height != expected->height || gdk_pixbuf_get_n_channels(pixbuf) != 3) return;
  const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
  int rowstride = gdk_pixbuf_get_rowstride(pixbuf);
  for (int y = 0; y < height; ++y) {
    const guint8* row = pixels + (gsize)y * rowstride;
    const guint8* want = expected->rgb + (gsize)y * width * 3;
    if (memcmp(row, want, (gsize)width * 3) != 0) {
      int x = 0;
      while (memcmp(row + 3 * x, want + 3 * x, 3) == 0) ++x;
      CHECK(FALSE, "%s: pixel (%d,%d) is %u,%u,%u instead of %u,%u,%u", what, x, y, row[3 * x], row[3 * x + 1],
            row[3 * x + 2], want[3 * x], want[3 * x + 1], want[3 * x + 2]);
      return;
    }
  }
}

/* What a viewer sees of an incremental load. */
typedef struct {
  gsize written;            /* bytes handed to the loader so far */
  gsize written_at_prepare; /* when area-prepared came */
  int prepare_count;
  gboolean prepared_as_expected;
  int updated_x0, updated_y0, updated_x1, updated_y1; /* bounding box of the updates */
  /* Previews: updates before the last byte, and whether each showed the
   * first pixel, exact from the coarse grid on, as it is in the image. */
  gsize total;
  const Image* expected;
  int early_updates;
  gboolean early_first_pixel_exact;
} Watch;

static void OnPrepared(GdkPixbufLoader* loader, gpointer data) {
  Watch* watch = data;
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
  ++watch->prepare_count;
  watch->written_at_prepare = watch->written;
  watch->prepared_as_expected =
      pixbuf != NULL && gdk_pixbuf_get_n_channels(pixbuf) == 3 && !gdk_pixbuf_get_has_alpha(pixbuf);
}

static void OnUpdated(GdkPixbufLoader* loader, int x, int y, int width, int height, gpointer data) {
  Watch* watch = data;
  watch->updated_x0 = MIN(watch->updated_x0, x);
  watch->updated_y0 = MIN(watch->updated_y0, y);
  watch->updated_x1 = MAX(watch->updated_x1, x + width);
  watch->updated_y1 = MAX(watch->updated_y1, y + height);
  if (watch->written < watch->total && watch->expected != NULL) {
    ++watch->early_updates;
    const guint8* first = gdk_pixbuf_get_pixels(gdk_pixbuf_loader_get_pixbuf(loader));
    if (memcmp(first, watch->expected->rgb, 3) != 0) watch->early_first_pixel_exact = FALSE;
  }
}

/* Feeds the bytes in writes of `chunk` (0: one write). Returns the pixbuf
 * (a reference of its own) or NULL with *error set. */
static GdkPixbuf* LoadInChunks(const guint8* bytes, gsize size, gsize chunk, gboolean by_type, Watch* watch,
                               const Image* expected, GError** error) {
  GdkPixbufLoader* loader = by_type ? gdk_pixbuf_loader_new_with_type("rvk", error) : gdk_pixbuf_loader_new();
  if (loader == NULL) return NULL;
  *watch = (Watch){0, 0, 0, FALSE, G_MAXINT, G_MAXINT, G_MININT, G_MININT, size, expected, 0, TRUE};
  g_signal_connect(loader, "area-prepared", G_CALLBACK(OnPrepared), watch);
  g_signal_connect(loader, "area-updated", G_CALLBACK(OnUpdated), watch);
  gboolean ok = TRUE;
  if (chunk == 0) chunk = size > 0 ? size : 1;
  for (gsize at = 0; ok && at < size; at += chunk) {
    gsize n = MIN(chunk, size - at);
    watch->written = at + n;
    ok = gdk_pixbuf_loader_write(loader, bytes + at, n, error);
  }
  /* Viewers close the loader after a failed write too; the write's error is the one reported. */
  if (ok)
    ok = gdk_pixbuf_loader_close(loader, error);
  else
    gdk_pixbuf_loader_close(loader, NULL);
  GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : NULL;
  if (pixbuf != NULL) g_object_ref(pixbuf);
  g_object_unref(loader);
  return pixbuf;
}

static gsize ReadBigEndian32(const guint8* p) {
  return (gsize)p[0] << 24 | (gsize)p[1] << 16 | (gsize)p[2] << 8 | p[3];
}

/* Where the header chunk ends: signature, length, type, data, CRC. */
static gsize HeaderEnd(const guint8* bytes, gsize size) {
  if (size < 15) return size;
  return 11 + 4 + 4 + ReadBigEndian32(bytes + 11) + 4;
}

static int Pixels(const char* path, const char* expected_path) {
  Image expected = ReadPpm(expected_path);
  gsize size = 0;
  guint8* bytes = ReadWholeFile(path, &size);
  gsize header_end = HeaderEnd(bytes, size);

  GError* error = NULL;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(path, &error);
  CHECK(error == NULL, "whole file: %s", error->message);
  g_clear_error(&error);
  CheckPixels(pixbuf, &expected, "whole file");
  g_clear_object(&pixbuf);

  /* What file managers ask first: the size alone, which stops the load at the header. */
  int width = 0, height = 0;
  GdkPixbufFormat* format = gdk_pixbuf_get_file_info(path, &width, &height);
  gchar* format_name = format != NULL ? gdk_pixbuf_format_get_name(format) : g_strdup("none");
  CHECK(strcmp(format_name, "rvk") == 0, "file info: found as %s", format_name);
  g_free(format_name);
  CHECK(width == expected.width && height == expected.height, "file info: %dx%d", width, height);

  static const struct {
    const char* name;
    gboolean by_type; /* else the loader picks the module from the bytes */
    gsize chunk;      /* 0: one write */
  } kCases[] = {
      {"by type, 1-byte writes", TRUE, 1},
      {"by type, 7-byte writes", TRUE, 7},
      {"by type, 4096-byte writes", TRUE, 4096},
      {"by type, one write", TRUE, 0},
      {"by content, 7-byte writes", FALSE, 7},
      {"by content, one write", FALSE, 0},
  };
  for (gsize i = 0; i < G_N_ELEMENTS(kCases); ++i) {
    Watch watch;
    pixbuf = LoadInChunks(bytes, size, kCases[i].chunk, kCases[i].by_type, &watch, &expected, &error);
    CHECK(error == NULL, "%s: %s", kCases[i].name, error->message);
    g_clear_error(&error);
    CheckPixels(pixbuf, &expected, kCases[i].name);
    CHECK(watch.prepare_count == 1 && watch.prepared_as_expected, "%s: area-prepared %d times", kCases[i].name,
          watch.prepare_count);
    if (kCases[i].by_type) {
      /* Announced by the very write that completes the header, long before the last byte. */
      gsize chunk = kCases[i].chunk == 0 ? size : kCases[i].chunk;
      gsize header_write_end = MIN((header_end + chunk - 1) / chunk * chunk, size);
      CHECK(watch.written_at_prepare == header_write_end, "%s: prepared after %zu bytes, not %zu", kCases[i].name,
            watch.written_at_prepare, header_write_end);
      if (chunk <= 7) CHECK(watch.written_at_prepare < size, "%s: prepared only at the end", kCases[i].name);
    }
    CHECK(watch.updated_x0 == 0 && watch.updated_y0 == 0 && watch.updated_x1 == expected.width &&
              watch.updated_y1 == expected.height,
          "%s: updates cover (%d,%d)-(%d,%d)", kCases[i].name, watch.updated_x0, watch.updated_y0, watch.updated_x1,
          watch.updated_y1);
    /* A file of several writes is shown level by level while it arrives. */
    if (kCases[i].chunk == 4096 && size > 8 * 4096)
      CHECK(watch.early_updates > 0 && watch.early_first_pixel_exact, "%s: %d previews, first pixel %s",
            kCases[i].name, watch.early_updates, watch.early_first_pixel_exact ? "exact" : "wrong");
    g_clear_object(&pixbuf);
  }
  g_free(bytes);
  g_free(expected.rgb);
  return failures == 0 ? 0 : 2;
}

static int Thumbnail(const char* png_path, const char* expected_path, int size) {
  Image expected = ReadPpm(expected_path);
  GError* error = NULL;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(png_path, &error);
  CHECK(pixbuf != NULL, "%s: %s", png_path, error->message);
  if (pixbuf == NULL) return 2;
  int longer = MAX(expected.width, expected.height);
  if (size == longer) {
    CheckPixels(pixbuf, &expected, "thumbnail");
  } else {
    /* Scaled to fit the square, the aspect ratio kept to the nearest pixel. */
    int width = gdk_pixbuf_get_width(pixbuf), height = gdk_pixbuf_get_height(pixbuf);
    double scale = (double)size / longer;
    CHECK(MAX(width, height) == size, "thumbnail of %d is %dx%d", size, width, height);
    CHECK(ABS(width - expected.width * scale) <= 1.0 && ABS(height - expected.height * scale) <= 1.0,
          "thumbnail of %d is %dx%d, the image %dx%d", size, width, height, expected.width, expected.height);
  }
  g_object_unref(pixbuf);
  g_free(expected.rgb);
  return failures == 0 ? 0 : 2;
}

static guint32 Crc32(const guint8* bytes, gsize n) {
  guint32 crc = 0xFFFFFFFFu;
  for (gsize i = 0; i < n; ++i) {
    crc ^= bytes[i];
    for (int k = 0; k < 8; ++k) crc = crc & 1 ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
  }
  return ~crc;
}

/* Makes the CRC of the chunk starting at `chunk` (its length field) match its type and data again. */
static void RewriteCrc(guint8* bytes, gsize chunk) {
  gsize length = ReadBigEndian32(bytes + chunk);
  guint32 crc = Crc32(bytes + chunk + 4, 4 + length);
  guint8* field = bytes + chunk + 8 + length;
  field[0] = (guint8)(crc >> 24), field[1] = (guint8)(crc >> 16), field[2] = (guint8)(crc >> 8), field[3] = (guint8)crc;
}

static int Damage(const char* in_path, const char* out_path, const char* kind) {
  gsize size = 0;
  guint8* bytes = ReadWholeFile(in_path, &size);
  gsize header_end = HeaderEnd(bytes, size);
  if (strcmp(kind, "cut-in-header") == 0) {
    size = header_end - 5;
  } else if (strcmp(kind, "cut-in-data") == 0) {
    size = header_end + (size - header_end) / 2;
  } else if (strcmp(kind, "header-crc") == 0) {
    bytes[header_end - 1] ^= 0x01;
  } else if (strcmp(kind, "last-crc") == 0) {
    bytes[size - 1] ^= 0x01;
  } else if (strcmp(kind, "data-byte") == 0) {
    /* The middle of the first data chunk, its CRC made right again so that the decoder meets the damage. */
    gsize at = header_end;
    while (at + 12 <= size && memcmp(bytes + at + 4, "IDAT", 4) != 0) at += 12 + ReadBigEndian32(bytes + at);
    gsize length = at + 12 <= size ? ReadBigEndian32(bytes + at) : 0;
    if (length < 4 || at + 12 + length > size) {
      fprintf(stderr, "%s: no data chunk\n", in_path);
      return 2;
    }
    bytes[at + 8 + length / 2] ^= 0x10;
    RewriteCrc(bytes, at);
  } else if (strcmp(kind, "huge") == 0) {
    /* 20000 x 20000 pixels behind a correct CRC: refused before any pixel memory. */
    const guint8 dimensions[8] = {0, 0, 0x4E, 0x20, 0, 0, 0x4E, 0x20};
    memcpy(bytes + 19, dimensions, sizeof dimensions);
    RewriteCrc(bytes, 11);
  } else if (strcmp(kind, "garbage") == 0) {
    /* The signature, then bytes that mean nothing. */
    size = MIN(size, 11 + 200);
    guint32 state = 99;
    for (gsize i = 11; i < size; ++i) bytes[i] = (guint8)((state = state * 1103515245u + 12345u) >> 24);
  } else {
    fprintf(stderr, "unknown damage %s\n", kind);
    return 2;
  }
  WriteWholeFile(out_path, bytes, size);
  g_free(bytes);
  return 0;
}

static const char* ErrorCodeName(const GError* error) {
  if (error->domain != GDK_PIXBUF_ERROR) return g_quark_to_string(error->domain);
  GEnumClass* codes = g_type_class_ref(GDK_TYPE_PIXBUF_ERROR);
  GEnumValue* value = g_enum_get_value(codes, error->code);
  const char* name = value != NULL ? value->value_nick : "unknown";
  g_type_class_unref(codes);
  return name;
}

/* Both paths a viewer may take must agree: the same pixels or the same error. */
static int Load(const char* path) {
  GError* whole_error = NULL;
  GdkPixbuf* whole = gdk_pixbuf_new_from_file(path, &whole_error);
  gsize size = 0;
  guint8* bytes = ReadWholeFile(path, &size);
  GError* chunked_error = NULL;
  Watch watch;
  GdkPixbuf* chunked = LoadInChunks(bytes, size, 7, TRUE, &watch, NULL, &chunked_error);
  g_free(bytes);
  int status = 2;
  if (whole != NULL && chunked != NULL) {
    printf("loaded %dx%d\n", gdk_pixbuf_get_width(whole), gdk_pixbuf_get_height(whole));
    status = 0;
  } else if (whole != NULL || chunked != NULL) {
    printf("only the %s load failed: %s\n", whole == NULL ? "whole-file" : "incremental",
           (whole_error != NULL ? whole_error : chunked_error)->message);
  } else if (!g_str_has_suffix(whole_error->message, chunked_error->message) ||
             whole_error->domain != chunked_error->domain || whole_error->code != chunked_error->code) {
    printf("the loads failed differently: \"%s\" and \"%s\"\n", whole_error->message, chunked_error->message);
  } else {
    /* The whole-file path puts the file's name in front. */
    printf("error (%s): %s\n", ErrorCodeName(chunked_error), chunked_error->message);
    status = 1;
  }
  g_clear_object(&whole);
  g_clear_object(&chunked);
  g_clear_error(&whole_error);
  g_clear_error(&chunked_error);
  return status;
}

/* Damaged bytes either fail with a GError or give exactly the image, through
 * both the incremental and the whole-file path. Returns how many paths loaded. */
static int CheckNeverWrong(const guint8* bytes, gsize size, const Image* expected, const char* scratch,
                           const char* what) {
  int loaded = 0;
  static const gsize kChunks[] = {1, 0};
  for (gsize i = 0; i < G_N_ELEMENTS(kChunks) + 1; ++i) {
    GError* error = NULL;
    GdkPixbuf* pixbuf;
    gchar* path_name;
    if (i < G_N_ELEMENTS(kChunks)) {
      Watch watch;
      pixbuf = LoadInChunks(bytes, size, kChunks[i], TRUE, &watch, NULL, &error);
      path_name = g_strdup_printf("%s, %s", what, kChunks[i] == 1 ? "1-byte writes" : "one write");
    } else {
      /* By file the module is picked from the content, which a damaged signature no longer matches. */
      WriteWholeFile(scratch, bytes, size);
      pixbuf = gdk_pixbuf_new_from_file(scratch, &error);
      path_name = g_strdup_printf("%s, whole file", what);
    }
    if (pixbuf != NULL) {
      ++loaded;
      CheckPixels(pixbuf, expected, path_name);
    } else {
      CHECK(error != NULL && error->domain == GDK_PIXBUF_ERROR &&
                (i == G_N_ELEMENTS(kChunks) || strstr(error->message, "RVK-LS image") != NULL),
            "%s: %s", path_name, error != NULL ? error->message : "no error");
    }
    g_clear_object(&pixbuf);
    g_clear_error(&error);
    g_free(path_name);
  }
  return loaded;
}

static int Sweep(const char* path, const char* expected_path) {
  Image expected = ReadPpm(expected_path);
  gsize size = 0;
  guint8* bytes = ReadWholeFile(path, &size);
  gchar* scratch = g_strconcat(path, ".sweep", NULL);
  int cut_loaded = 0, flipped_loaded = 0;
  for (gsize n = 0; n < size; ++n) {
    gchar* what = g_strdup_printf("first %zu bytes", n);
    cut_loaded += CheckNeverWrong(bytes, n, &expected, scratch, what) > 0;
    g_free(what);
  }
  for (gsize at = 0; at < size; ++at) {
    gchar* what = g_strdup_printf("byte %zu flipped", at);
    bytes[at] ^= 0xFF;
    flipped_loaded += CheckNeverWrong(bytes, size, &expected, scratch, what) > 0;
    bytes[at] ^= 0xFF;
    g_free(what);
  }
  g_remove(scratch);
  g_free(scratch);
  g_free(bytes);
  g_free(expected.rgb);
  /* Cut inside the end chunk's length field, a file still holds every pixel. */
  printf("%zu prefixes (%d still complete) and %zu flipped bytes (%d harmless): no crash, no wrong pixel\n", size,
         cut_loaded, size, flipped_loaded);
  return failures == 0 ? 0 : 2;
}

int main(int argc, char** argv) {
  if (argc == 5 && strcmp(argv[1], "synth") == 0) return Synth(atoi(argv[2]), atoi(argv[3]), argv[4]);
  if (argc == 4 && strcmp(argv[1], "pixels") == 0) return Pixels(argv[2], argv[3]);
  if (argc == 5 && strcmp(argv[1], "thumbnail") == 0) return Thumbnail(argv[2], argv[3], atoi(argv[4]));
  if (argc == 5 && strcmp(argv[1], "damage") == 0) return Damage(argv[2], argv[3], argv[4]);
  if (argc == 3 && strcmp(argv[1], "load") == 0) return Load(argv[2]);
  if (argc == 4 && strcmp(argv[1], "sweep") == 0) return Sweep(argv[2], argv[3]);
  fprintf(stderr, "usage: see the top of pixbuf_loader_check.c\n");
  return 2;
}
