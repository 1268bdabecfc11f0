/* The peer library's view of load options and device paths, for the tests:
 *
 *   efiboot_peer option <description> <GPT|MBR> <number> <signature> <start> <size> <path> <data hex>
 *       prints the load option efi_loadopt_create makes of HD(...)/File(<path>) in hexadecimal;
 *   efiboot_peer format <device path hex>
 *       prints the text efidp_format_device_path makes of the device-path list.
 */
#include <efivar/efiboot.h>
#include <efivar/efivar.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Reads two digits per byte and returns the count of bytes written, so "0aff" gives 0x0a, 0xff and
   2. A lone last digit is dropped, and reading stops once out holds capacity bytes. */
static size_t FromHex(const char* text, uint8_t* out, size_t capacity) {
    size_t n = 0;
    for (; text[0] && text[1] && n < capacity; text += 2) {
        /* The third, zero char ends the string for strtoul, which would otherwise read on into the
           next pair. */
        char digits[3] = {text[0], text[1], 0};
        out[n++] = (uint8_t)strtoul(digits, NULL, 16);
    }
    return n;
}

static void PrintHex(const uint8_t* bytes, ssize_t size) {
    for (ssize_t i = 0; i < size; ++i) printf("%02x", bytes[i]);
    printf("\n");
}

/* main passes argv + 2, so argv[0] is the description, argv[1] the table kind and argv[7] the
   data. */
static int MakeOption(char** argv) {
    uint8_t path[1024];
    uint8_t signature[16] = {0};
    /* Any kind other than "GPT" takes the MBR branch. */
    const int gpt = strcmp(argv[1], "GPT") == 0;
    if (gpt) {
        efi_guid_t guid;
        if (efi_str_to_guid(argv[3], &guid) < 0) return 2;
        memcpy(signature, &guid, sizeof guid);
    } else {
        /* Base 0 takes decimal as well as 0x-prefixed values. The number fills the first four
           signature bytes in host byte order; the other twelve stay zero. */
        const uint32_t value = (uint32_t)strtoul(argv[3], NULL, 0);
        memcpy(signature, &value, sizeof value);
    }
    ssize_t size = efidp_make_hd(path, sizeof path, (uint32_t)strtoul(argv[2], NULL, 0),
                                 strtoull(argv[4], NULL, 0), strtoull(argv[5], NULL, 0), signature,
                                 gpt ? EFIDP_HD_FORMAT_GPT : EFIDP_HD_FORMAT_PCAT,
                                 gpt ? EFIDP_HD_SIGNATURE_GUID : EFIDP_HD_SIGNATURE_MBR);
    size += efidp_make_file(path + size, (ssize_t)sizeof path - size, argv[6]);
    /* The end node closes the list, and its bytes belong to the size handed to efi_loadopt_create. */
    size += efidp_make_end_entire(path + size, (ssize_t)sizeof path - size);
    uint8_t data[512];
    const size_t dataSize = FromHex(argv[7], data, sizeof data);
    uint8_t option[2048];
    const ssize_t made = efi_loadopt_create(option, sizeof option, 1, (efidp)path, size,
                                            (unsigned char*)argv[0], data, dataSize);
    if (made < 0) return 2;
    PrintHex(option, made);
    return 0;
}

static int Format(const char* hex) {
    uint8_t path[2048];
    const size_t size = FromHex(hex, path, sizeof path);
    char text[4096];
    if (efidp_format_device_path(text, sizeof text, (const_efidp)path, (ssize_t)size) < 0) return 2;
    printf("%s\n", text);
    return 0;
}

int main(int argc, char** argv) {
    /* Ten counts the program name, the word "option" and its eight operands. */
    if (argc == 10 && strcmp(argv[1], "option") == 0) return MakeOption(argv + 2);
    if (argc == 3 && strcmp(argv[1], "format") == 0) return Format(argv[2]);
    fprintf(stderr, "usage: efiboot_peer option ... | format <hex>\n");
    return 2;
}
