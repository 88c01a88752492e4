/*
 * Writes the agent's built-in root table from the NSS built-in roots module.
 *
 * The module (libnssckbi.so, shipped by Debian's libnss3) is a PKCS#11 token
 * that holds the root certificates together with their trust objects and
 * server distrust-after dates. Only roots whose trust object marks them as
 * trusted delegators for server authentication are written. The output is a
 * C++ fragment of RootEntry initialisers in the module's order.
 *
 * Run by hand through gen-roots.sh; never at build time.
 *
 *   gen_roots MODULE_PATH EDITION_TEXT > roots_table.inc
 */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <pkcs11.h>
#include <pkcs11n.h>

static CK_FUNCTION_LIST_PTR f;

static void die(const char* what, CK_RV rv) {
  fprintf(stderr, "gen_roots: %s failed (0x%lx)\n", what, (unsigned long)rv);
  exit(1);
}

/* Reads one attribute into a fresh buffer; returns its length or -1 when absent. */
static long get_attr(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type, unsigned char** out) {
  CK_ATTRIBUTE a = {type, NULL, 0};
  CK_RV rv = f->C_GetAttributeValue(s, o, &a, 1);
  if (rv != CKR_OK || a.ulValueLen == (CK_ULONG)-1) {
    *out = NULL;
    return -1;
  }
  *out = malloc(a.ulValueLen + 1);
  a.pValue = *out;
  rv = f->C_GetAttributeValue(s, o, &a, 1);
  if (rv != CKR_OK) die("C_GetAttributeValue", rv);
  (*out)[a.ulValueLen] = 0;
  return (long)a.ulValueLen;
}

struct cert {
  unsigned char *der, *label, *issuer, *serial, *distrust;
  long der_len, label_len, issuer_len, serial_len, distrust_len;
};

struct trust {
  unsigned char *issuer, *serial;
  long issuer_len, serial_len;
  CK_ULONG server_auth;
};

static size_t find_objects(CK_SESSION_HANDLE s, CK_OBJECT_CLASS cls, CK_OBJECT_HANDLE** out) {
  CK_ATTRIBUTE tmpl = {CKA_CLASS, &cls, sizeof cls};
  CK_RV rv = f->C_FindObjectsInit(s, &tmpl, 1);
  if (rv != CKR_OK) die("C_FindObjectsInit", rv);
  size_t n = 0, cap = 256;
  *out = malloc(cap * sizeof **out);
  for (;;) {
    CK_OBJECT_HANDLE batch[64];
    CK_ULONG got = 0;
    rv = f->C_FindObjects(s, batch, 64, &got);
    if (rv != CKR_OK) die("C_FindObjects", rv);
    if (got == 0) break;
    for (CK_ULONG i = 0; i < got; i++) {
      if (n == cap) *out = realloc(*out, (cap *= 2) * sizeof **out);
      (*out)[n++] = batch[i];
    }
  }
  f->C_FindObjectsFinal(s);
  return n;
}

static int same(const unsigned char* a, long al, const unsigned char* b, long bl) {
  return al >= 0 && al == bl && memcmp(a, b, (size_t)al) == 0;
}

/* "YYMMDDHHMMSSZ" (UTCTime) to RFC 3339; returns 0 when the text is not one. */
static int utc_to_rfc3339(const unsigned char* t, long len, char out[32]) {
  if (len != 13 || t[12] != 'Z') return 0;
  for (int i = 0; i < 12; i++)
    if (t[i] < '0' || t[i] > '9') return 0;
  int yy = (t[0] - '0') * 10 + (t[1] - '0');
  snprintf(out, 32, "%04d-%.2s-%.2sT%.2s:%.2s:%.2sZ", yy < 50 ? 2000 + yy : 1900 + yy, t + 2, t + 4, t + 6,
           t + 8, t + 10);
  return 1;
}

static void put_c_string(const unsigned char* s, long len) {
  putchar('"');
  for (long i = 0; i < len; i++) {
    unsigned char c = s[i];
    if (c == '"' || c == '\\')
      printf("\\%c", c);
    else if (c < 0x20 || c >= 0x7f || c == '?')
      printf("\\%03o", c);
    else
      putchar(c);
  }
  putchar('"');
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: gen_roots MODULE_PATH EDITION_TEXT\n");
    return 2;
  }
  void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    fprintf(stderr, "gen_roots: %s\n", dlerror());
    return 1;
  }
  CK_C_GetFunctionList get = (CK_C_GetFunctionList)dlsym(lib, "C_GetFunctionList");
  if (!get) die("dlsym C_GetFunctionList", 0);
  CK_RV rv = get(&f);
  if (rv != CKR_OK) die("C_GetFunctionList", rv);
  rv = f->C_Initialize(NULL);
  if (rv != CKR_OK) die("C_Initialize", rv);

  CK_INFO info;
  rv = f->C_GetInfo(&info);
  if (rv != CKR_OK) die("C_GetInfo", rv);

  CK_SLOT_ID slots[8];
  CK_ULONG nslots = 8;
  rv = f->C_GetSlotList(CK_TRUE, slots, &nslots);
  if (rv != CKR_OK || nslots == 0) die("C_GetSlotList", rv);
  CK_SESSION_HANDLE s;
  rv = f->C_OpenSession(slots[0], CKF_SERIAL_SESSION, NULL, NULL, &s);
  if (rv != CKR_OK) die("C_OpenSession", rv);

  CK_OBJECT_HANDLE* h;
  size_t ntrust = find_objects(s, CKO_NSS_TRUST, &h);
  struct trust* trusts = calloc(ntrust, sizeof *trusts);
  for (size_t i = 0; i < ntrust; i++) {
    unsigned char* v;
    trusts[i].issuer_len = get_attr(s, h[i], CKA_ISSUER, &trusts[i].issuer);
    trusts[i].serial_len = get_attr(s, h[i], CKA_SERIAL_NUMBER, &trusts[i].serial);
    long n = get_attr(s, h[i], CKA_TRUST_SERVER_AUTH, &v);
    trusts[i].server_auth = (n == (long)sizeof(CK_ULONG)) ? *(CK_ULONG*)v : 0;
    free(v);
  }
  free(h);

  size_t ncert = find_objects(s, CKO_CERTIFICATE, &h);
  struct cert* certs = calloc(ncert, sizeof *certs);
  size_t kept = 0, with_date = 0;
  for (size_t i = 0; i < ncert; i++) {
    struct cert* c = &certs[i];
    c->der_len = get_attr(s, h[i], CKA_VALUE, &c->der);
    c->label_len = get_attr(s, h[i], CKA_LABEL, &c->label);
    c->issuer_len = get_attr(s, h[i], CKA_ISSUER, &c->issuer);
    c->serial_len = get_attr(s, h[i], CKA_SERIAL_NUMBER, &c->serial);
    c->distrust_len = get_attr(s, h[i], CKA_NSS_SERVER_DISTRUST_AFTER, &c->distrust);
  }
  free(h);

  printf("// Generated by tools/gen-roots from the NSS built-in roots module. Do not edit.\n");
  int desc_len = 32;
  while (desc_len > 0 && info.libraryDescription[desc_len - 1] == ' ') desc_len--;
  printf("// Edition: %s; module \"%.*s\" version %u.%u.\n", argv[2], desc_len,
         (const char*)info.libraryDescription, info.libraryVersion.major, info.libraryVersion.minor);
  printf("// Roots trusted for server authentication, in the module's order:\n");
  printf("// { label, DER, DER length, server distrust-after (RFC 3339) or nullptr }.\n");
  for (size_t i = 0; i < ncert; i++) {
    struct cert* c = &certs[i];
    if (c->der_len <= 0) continue;
    int trusted = 0;
    for (size_t j = 0; j < ntrust; j++) {
      if (same(c->issuer, c->issuer_len, trusts[j].issuer, trusts[j].issuer_len) &&
          same(c->serial, c->serial_len, trusts[j].serial, trusts[j].serial_len)) {
        trusted = trusts[j].server_auth == CKT_NSS_TRUSTED_DELEGATOR;
        break;
      }
    }
    if (!trusted) continue;
    char stamp[32];
    int has_date = c->distrust_len > 0 && utc_to_rfc3339(c->distrust, c->distrust_len, stamp);
    if (c->distrust_len > 1 && !has_date) {
      fprintf(stderr, "gen_roots: unreadable distrust-after date on a root\n");
      return 1;
    }
    kept++;
    with_date += has_date;
    printf("{");
    long label_len = c->label_len;
    while (label_len > 0 && c->label[label_len - 1] == 0) label_len--;
    put_c_string(c->label, label_len < 0 ? 0 : label_len);
    printf(",\n");
    for (long k = 0; k < c->der_len; k += 32) {
      putchar('"');
      for (long m = k; m < k + 32 && m < c->der_len; m++) printf("\\x%02x", c->der[m]);
      printf("\"\n");
    }
    printf(", %ld, ", c->der_len);
    if (has_date)
      printf("\"%s\"},\n", stamp);
    else
      printf("nullptr},\n");
  }
  printf("// %zu roots, %zu with a distrust-after date.\n", kept, with_date);
  fprintf(stderr, "gen_roots: %zu roots written, %zu with a distrust-after date\n", kept, with_date);
  f->C_CloseSession(s);
  f->C_Finalize(NULL);
  return 0;
}
