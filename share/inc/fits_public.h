/* fits_public.h: a flat, handle-based interface for reading and writing FITS
 * files, built on CFITSIO.
 *
 * Conventions, once for the whole interface:
 * - A file is addressed by a small integer handle, FITS_ID (0 to 99), which
 *   FITS_open_file hands out and FITS_close_file takes back.  At most 100
 *   files are open at once.
 * - Every plain operation returns 1 for success and -1 for failure, except
 *   where its comment says otherwise.  The CFITSIO status code of the failure
 *   (0 meaning none) stays in one status register, shared by all handles,
 *   until an operation that clears it: FITS_err() reads it, FITS_errmsg() and
 *   FITS_last_errmsg() give its text, FITS_last_errdetail() the detail.
 * - Most operations clear the register first.  Those that do not, and so
 *   fail at once after an earlier failure, say "keeps the previous status";
 *   their detail then says what they did not do and which status they kept,
 *   with the earlier call's detail on the lines after "earlier: ".
 * - Every operation on a handle refuses one that names no open file with
 *   BAD_FILEPTR (114), touching nothing; every operation that writes refuses
 *   a handle opened read-only (mode 0) with READONLY_FILE (112), at once.
 * - HDUs are numbered from 0 (the primary HDU); table rows, table columns,
 *   pixel coordinates and header records from 1, as in FITS.
 * - Buffers passed out belong to the caller, who sizes them as each comment
 *   says; strings passed in are only read during the call.
 * - One calling thread at a time: the handle table, the status register and
 *   the end-of-walk flag are shared by the whole process.
 * - Statuses are named by their CFITSIO names, with the number.
 */
#ifndef FITS_PUBLIC_H
#define FITS_PUBLIC_H

#include <stdint.h>

#if defined(FITS_PUBLIC_BUILDING)
#define FITS_API __attribute__((visibility("default")))
#else
#define FITS_API
#endif

/* Handle of an open FITS file: an index of the library's table of files. */
typedef int32_t FITS_ID;

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Status and messages ------------------------------------------------ */

/* The status register: the CFITSIO status left by the last operation that set
 * it, 0 for none.  Leaves the register alone. */
FITS_API int FITS_err(void);

/* CFITSIO's text (at most 30 characters) for `status`.  The text lives in one
 * buffer of the library, valid until the next lookup; the register is
 * untouched. */
FITS_API const char* FITS_errmsg(int status);

/* The text of the status register's code: FITS_errmsg(FITS_err()). */
FITS_API const char* FITS_last_errmsg(void);

/* The detail behind the status in the register: the messages CFITSIO recorded
 * for the failure (which keyword, which file name and why), or the library's
 * own words for a code it set itself, one message a line.  The empty string
 * when the register is 0 or nothing more is known: never the words of an
 * earlier failure, whatever its status.  Valid until the next operation; the
 * register is untouched. */
FITS_API const char* FITS_last_errdetail(void);

/* Prints "FITS Error <n>" and the text for `n` on standard output, two
 * lines.  Leaves the register alone. */
FITS_API void prerr(int n);

/* ---- Open and close ----------------------------------------------------- */

/* Opens or creates `filename` and stores its new handle, the lowest free one,
 * in *fits.  `rwmode` 0 opens an existing file read-only; 1 opens an existing
 * file read-write or creates a missing one; 2 creates a new file, deleting an
 * existing one of that name first; any other value acts as 1.  The name is
 * taken as the path it is: CFITSIO's extended syntax is not read, and a
 * leading '~' or blank and a trailing blank are part of the name; a file is
 * never taken for another one open under a name that reads the same.
 * 1, or -1 with *fits unchanged and the status:
 *   TOO_MANY_FILES (103)  all 100 handles are in use; nothing on disk touched,
 *   FILE_NOT_OPENED (104) mode 0 on a missing or unreadable name; mode 1 on
 *                         an existing name that cannot be read; a directory;
 *                         a name longer than the 1024 characters CFITSIO
 *                         takes (counting "./" ahead of a leading '~' or
 *                         blank, and the directory of a name with ".."
 *                         resolved), nothing touched,
 *   END_OF_FILE (107)     any mode but 0 on an existing file that lacks a
 *                         2880-byte block or more of the data its headers
 *                         declare; nothing written (mode 0 reads it),
 *   FILE_NOT_CLOSED (110) mode 2 on an existing name that cannot be deleted
 *                         (a directory among them),
 *   FILE_NOT_CREATED (105) mode 2 on an unreadable directory, or on a name
 *                         too long as above, nothing deleted,
 *   NULL_INPUT_PTR (115)  `fits` or `filename` is null,
 *   or CFITSIO's status when it cannot open or create the file. */
FITS_API int FITS_open_file(FITS_ID* fits, const char* filename, int rwmode);

/* Releases the handle's table (see FITS_close_table), brings up to date the
 * checksum of each HDU that FITS_write_checksum wrote through the handle and
 * that still has a CHECKSUM card, closes the file and frees the handle.  1,
 * or -1 (the handle freed all the same) with WRITE_ERROR (106) when any
 * write to the file failed since it was opened, even one whose failure an
 * earlier call reported, with CFITSIO's status for a failed checksum update
 * or close, or with BAD_FILEPTR (114). */
FITS_API int FITS_close_file(FITS_ID fits);

/* Releases the handle's current table: when FITS_write_table was called for
 * it since it was opened or created, the file is writable and the table's
 * HDU is still the current HDU, its NAXIS2 becomes the highest row written or
 * the row count the table had when opened, whichever is larger (any other HDU
 * made current since keeps its own NAXIS2); in such a file a NAXIS2 that
 * holds no integer is rewritten so without row writes too, since CFITSIO
 * reads it as one when the HDU is left.  Then the column descriptors are
 * freed and the row cursor reset.
 * Always 1 for an open handle (the NAXIS2 update leaves its status in the
 * register); -1 with BAD_FILEPTR (114) otherwise. */
FITS_API int FITS_close_table(FITS_ID fits);

/* ---- Card writing, updating and clearing -------------------------------- */

/* Structural cards.  CFITSIO takes the keywords that lay out an HDU as it
 * finds them, so every card write below refuses, the header unchanged, a
 * SIMPLE that is no logical, an XTENSION that is no string, a TFORMn that is
 * no column code CFITSIO takes for the header's table type, and a BITPIX,
 * NAXIS, NAXISn, PCOUNT, GCOUNT, TFIELDS, TBCOLn or THEAP that is no integer
 * (a float or double update of any of them is refused), a BITPIX other than
 * 8, 16, 32, 64, -32 or -64, an NAXIS or TFIELDS outside 0 to 999, a
 * negative length or count, a TBCOLn below 1, or a data size beyond 64 bits
 * of bits (|BITPIX| x GCOUNT x (PCOUNT + NAXIS1 x ... x NAXISn), or THEAP +
 * PCOUNT bytes) with the sizes the header already holds.  The status is
 * CFITSIO's for the keyword: BAD_SIMPLE (220), UNKNOWN_EXT (251), BAD_BITPIX
 * (211), BAD_NAXIS (212), BAD_NAXES (213), BAD_PCOUNT (214), BAD_GCOUNT
 * (215), BAD_TFIELDS (216), BAD_TFORM (261), BAD_TBCOL (234) or BAD_HEAP_PTR
 * (264); the detail names the keyword and the reason.  A HIERARCH card, or
 * a typed update's name, whose keyword after "HIERARCH " is one of these
 * (case and blanks aside) is judged as that keyword, since CFITSIO reads it
 * so. */

/* Appends the card `keystring` (an 80-character FITS card image at most) at
 * the end of the current header.  An END card ("END", or "END " followed by
 * at least one more character) is ignored, since CFITSIO keeps the END card
 * itself: the result is then 1 and the register is left alone, also on a
 * read-only handle.  The four characters "END " alone are no such card: they
 * are written, and the header ends there.  1, or -1 with a structural
 * card's status (above), CFITSIO's status, READONLY_FILE (112) or
 * BAD_FILEPTR (114). */
FITS_API int FITS_write_keyword(FITS_ID fits, const char* keystring);

/* The same as FITS_write_keyword. */
FITS_API int FITS_add_keyword(FITS_ID fits, const char* keystring);

/* Replaces the card whose keyword is the first 8 characters of `keystring` by
 * `keystring`, or appends it when the header has no such keyword.  The
 * keyword of a HIERARCH card is its whole name up to the '=', case and the
 * blanks around it aside (an ordinary card of that name is its card too).
 * A replaced long string value takes its CONTINUE cards with it.
 * Commentary cards (COMMENT, HISTORY, a blank keyword, HIERARCH with no '=')
 * are always appended; a CONTINUE card is refused with BAD_KEYCHAR (207), the
 * header unchanged.  Structural cards are refused as above.  An END card is
 * ignored as FITS_write_keyword ignores it: 1, the register left alone.
 * 1, or -1 with CFITSIO's status, READONLY_FILE (112) or BAD_FILEPTR (114). */
FITS_API int FITS_update_keyword(FITS_ID fits, const char* keystring);

/* Each sets keyword `name` of the current header to `value`, replacing its
 * value when the keyword exists and appending it otherwise, with no comment.
 * The bool form writes T for any non-zero value.  The float and double
 * forms write the shortest text that reads back as the same value, with a
 * decimal point or an exponent (at most 9 and 17 significant digits: 0.1,
 * 100., 1.7976931348623157E+308); NaN and the infinities are refused with
 * BAD_F2C (402), the header unchanged.  A string with a character outside
 * printable ASCII (blank to '~') is refused with BAD_KEYCHAR (207), nothing
 * written.  A string too long for one card is written whole, but for its
 * trailing blanks, which FITS does not count, with the long-string
 * (CONTINUE) convention; the first such string of a header appends the
 * LONGSTRN card and its four COMMENT cards that announce the convention.  A
 * name longer than 8 characters, or with a character other than letters,
 * digits, '-' and '_' (blanks around it aside), goes on a HIERARCH card,
 * which the convention cannot continue: a string that card cannot hold whole
 * is refused with BAD_KEYCHAR (207), the header unchanged.
 * 1, or -1 with a structural card's status (above), CFITSIO's status,
 * READONLY_FILE (112) or BAD_FILEPTR (114). */
FITS_API int FITS_update_int_keyword(FITS_ID fits, const char* name, int value);
FITS_API int FITS_update_bool_keyword(FITS_ID fits, const char* name, int value);
FITS_API int FITS_update_float_keyword(FITS_ID fits, const char* name, float value);
FITS_API int FITS_update_double_keyword(FITS_ID fits, const char* name, double value);
FITS_API int FITS_update_string_keyword(FITS_ID fits, const char* name, const char* value);

/* Deletes every record of the current header, the mandatory ones included,
 * and stores in *keyword_count how many were deleted.  Keeps the previous
 * status: after an earlier failure it deletes nothing and stores 0.
 * 1 when the header is empty at the end, with KEY_OUT_BOUNDS (203) left in
 * the register and a detail that calls it a success; -1 with CFITSIO's status (*keyword_count counting the records
 * deleted before it), or with READONLY_FILE (112) or BAD_FILEPTR (114) and
 * *keyword_count untouched.  When the register already holds KEY_OUT_BOUNDS,
 * as after an earlier successful FITS_delete_keywords on any handle with
 * nothing since that clears the register, it deletes nothing, stores 0 and
 * returns 1. */
FITS_API int FITS_delete_keywords(FITS_ID fits, int* keyword_count);

/* ---- Keyword reading and header walk ------------------------------------ */

/* Each reads keyword `name` of the current header, converted to the type,
 * into *value; the bool form stores 1 for T and 0 for F, the int form
 * truncates a fractional value toward zero.  The int, float and double forms
 * read a string value that holds a number as that number.  The float and
 * double forms take subnormal doubles too (as small as 4.9E-324), which the
 * float form reads as a zero of their sign.  Values of any length are read
 * safely.
 * 1, or -1 with the status: KEY_NO_EXIST (202) when the header lacks it,
 * VALUE_UNDEFINED (204) when it has no value, BAD_INTKEY (403),
 * BAD_LOGICALKEY (404), BAD_FLOATKEY (405), BAD_DOUBLEKEY (406), BAD_C2I
 * (407), BAD_C2F (408) or BAD_C2D (409) when the value does not convert,
 * NUM_OVERFLOW (412) when it lies outside the type's range, BAD_FILEPTR
 * (114) when `fits` names no open file. */
FITS_API int FITS_read_int_keyword(FITS_ID fits, const char* name, int* value);
FITS_API int FITS_read_bool_keyword(FITS_ID fits, const char* name, int* value);
FITS_API int FITS_read_float_keyword(FITS_ID fits, const char* name, float* value);
FITS_API int FITS_read_double_keyword(FITS_ID fits, const char* name, double* value);

/* Reads the string keyword `name` (a long-string value whole, across its
 * CONTINUE cards) into `value`, a buffer of `maxchar` bytes (at least 1): at
 * most maxchar - 1 characters, the rest of the buffer zero-filled, and a
 * terminator at value[maxchar - 1].  A value of another type arrives as its
 * text ("42", "T").  On failure `value` holds the empty string.  1, or -1
 * with KEY_NO_EXIST (202) when the header lacks it, VALUE_UNDEFINED (204)
 * when it has no value, another CFITSIO status, or BAD_FILEPTR (114). */
FITS_API int FITS_read_string_keyword(FITS_ID fits, const char* name, char* value, int maxchar);

/* Copies the whole card of keyword `name` into `keystring`, 81 bytes; the
 * empty string on failure.  1, or -1 with CFITSIO's status (KEY_NO_EXIST
 * (202) among them) or BAD_FILEPTR (114). */
FITS_API int FITS_read_keyword(FITS_ID fits, const char* name, char* keystring);

/* Starts the header walk: copies header record 1 into `keyword`, 81 bytes,
 * as it stands (a blank record 1 arrives empty).  The end-of-walk flag is
 * left as it is: restarted right after "END", the walk delivers the empty
 * string before record 2.  The walk's place belongs to the handle's slot and
 * survives a change of HDU and the reuse of the slot by another file, so a
 * walk starts here.  A header with no records yet delivers the empty string.
 * 1, or -1 with CFITSIO's status and `keyword` empty, the end-of-walk flag
 * then cleared, or BAD_FILEPTR (114). */
FITS_API int FITS_read_first_keyword(FITS_ID fits, char* keyword);

/* Continues the header walk: copies the next record into `keyword`, 81 bytes;
 * a blank record arrives as two blanks.  After the last record it delivers
 * "END", then the empty string, then "END" again and so on.  The end-of-walk
 * flag behind that is one for all handles: after "END" on one handle, the
 * next call on any handle delivers the empty string.  Always 1 for an open
 * handle; a failed read delivers the empty string with CFITSIO's status in
 * the register (the next call tries the same record again).  -1 with
 * BAD_FILEPTR (114) for a handle that names no open file. */
FITS_API int FITS_read_next_keyword(FITS_ID fits, char* keyword);

/* ---- Image geometry and HDU selection ----------------------------------- */

/* The CFITSIO datatype code for a FITS BITPIX value: 8 or 1 TBYTE, 16 or 2
 * TSHORT, 32 or 3 TINT, -32 or 4 TFLOAT, -64 or 5 TDOUBLE, 20 TUSHORT, 40
 * TUINT, 64 TLONGLONG, anything else 999 (unknown).  Leaves the register
 * alone. */
FITS_API int FITS_bitpix_2_datatype(int bitpix);

/* Appends an empty HDU for a 16-bit image of `nrows` rows of `sizerow` bytes
 * (sizerow / 2 pixels) and makes it current, in the row layout that the row
 * transfers use: axis 1 is the row count, axis 2 the pixels in a row.  The
 * header is the caller's to write.  1, or -1 with BAD_NAXES (213) when
 * `nrows` or `sizerow` is negative (nothing created), CFITSIO's status,
 * READONLY_FILE (112) or BAD_FILEPTR (114). */
FITS_API int FITS_open_new_image(FITS_ID fits, int nrows, int sizerow);

/* Appends an empty HDU for an image of type `bitpix` with `naxis` axes of the
 * lengths naxes[0 .. naxis-1] (NAXIS1 first) and makes it current.  The
 * header is the caller's to write.  1, or -1 with BAD_DIMEN (320) when
 * `naxis` is outside 0 to 4, BAD_NAXES (213) for a negative length, or
 * NULL_INPUT_PTR (115) for a null `naxes` with `naxis` above 0 (all three
 * with nothing created), CFITSIO's status, READONLY_FILE (112) or
 * BAD_FILEPTR (114). */
FITS_API int FITS_open_img_extension(FITS_ID fits, int bitpix, int naxis, int* naxes);

/* Makes HDU `extension_number` current as an image in the row layout and
 * stores its row count (NAXIS2; an image of one axis is one row, none when
 * NAXIS1 is 0) in *nrows and its row size in bytes, counted at 2 bytes a
 * pixel whatever its BITPIX, in *colsize.  A third and fourth axis are
 * stored as axes 3 and 4.  Rewinds the row cursor and takes the datatype
 * from BITPIX.  1, or -1 with NOT_IMAGE (233) for an HDU other than the
 * primary that is not an image, BAD_DIMEN (320) for more than four axes,
 * BAD_NAXES (213) for an NAXIS1 whose row size in bytes overflows 64 bits,
 * or NUM_OVERFLOW (412) for a row count or row size beyond an int (in all
 * four cases the HDU stays current, and the handle's image and the
 * out-values are unchanged); CFITSIO's status (for a missing HDU
 * END_OF_FILE (107), whatever HDU was current; for a negative number
 * BAD_HDU_NUM (301)), or BAD_FILEPTR (114). */
FITS_API int FITS_open_old_image(FITS_ID fits, int extension_number, int* nrows, int* colsize);

/* Makes HDU `extension_number` current as an image in the natural layout
 * (axis n is NAXISn), rewinding the row cursor; stored lengths beyond its
 * axes are 0.  1, or -1 with NOT_IMAGE
 * (233), BAD_DIMEN (320), CFITSIO's status or BAD_FILEPTR (114), as
 * FITS_open_old_image. */
FITS_API int FITS_open_old_img(FITS_ID fits, int extension_number);

/* Stores the number of axes of the handle's image in *naxis.  Always 1 for
 * an open handle, leaving the register alone; -1 with BAD_FILEPTR (114). */
FITS_API int FITS_get_img_naxis(FITS_ID fits, int* naxis);

/* Stores the length of axis `n` (1 to the number of axes) of the handle's
 * image, in the layout its open gave, in *naxisn.  Clears the register.
 * 1, or -1 with *naxisn untouched and BAD_DIMEN (320), or NUM_OVERFLOW (412)
 * for a length beyond an int; BAD_FILEPTR (114). */
FITS_API int FITS_get_img_naxisn(FITS_ID fits, int n, int* naxisn);

/* Forgets the handle's image geometry (the pixel datatype stays).  Always 1
 * for an open handle, leaving the register alone; -1 with BAD_FILEPTR (114). */
FITS_API int FITS_close_image(FITS_ID fits);

/* The two HDU queries leave the current HDU, the handle's image and table
 * (its row cursor and the rows it will record in NAXIS2) and the scaling
 * in force as they were: CFITSIO reads a header again when it moves back to
 * it, which puts the header's scaling back, so they put back the scaling
 * that a write, FITS_read_USHORT_img_extension or FITS_clear_tscale set. */

/* Stores the number of HDUs of the file in *count, as CFITSIO counts them:
 * up to the first one it cannot read.  The current HDU counts also while
 * its header is being written.  1, or -1 with *count untouched and
 * CFITSIO's status, or BAD_FILEPTR (114). */
FITS_API int FITS_get_num_hdus(FITS_ID fits, int* count);

/* Stores the type of HDU `number` in *type as CFITSIO's code: IMAGE_HDU (0;
 * a compressed image too), ASCII_TBL (1) or BINARY_TBL (2).  While the
 * header of the current HDU is being written (the HDU was appended and
 * no pixel or row has been transferred since), its type is the one its
 * XTENSION card names, and the HDUs before it are not visited: the move
 * would end that header where it stands.  1, or -1 with *type untouched
 * and BAD_HDU_NUM (301) for a negative number, END_OF_FILE (107) past the
 * last HDU, NO_END (210) for an HDU before a header being written,
 * CFITSIO's status for an HDU it cannot read, or BAD_FILEPTR (114). */
FITS_API int FITS_get_hdu_type(FITS_ID fits, int number, int* type);

/* ---- Pixel transfer ----------------------------------------------------- */

/* Every transfer needs an image current.  After the checks of the handle's
 * own geometry below, a current HDU that is not an image (a table) gives -1
 * with NOT_IMAGE (233), and a header CFITSIO cannot parse (a new HDU whose
 * cards are not written yet) CFITSIO's status, such as UNKNOWN_REC (252);
 * nothing is moved.  The HDU is judged, and a write bounded, as CFITSIO
 * holds it at each call: a header rewritten and read again since the last
 * transfer (a table open reads it, through this handle or any other on the
 * file) counts as it reads now.  The transfers that keep the previous status
 * keep an earlier failure instead. */

/* Writes (reads) every pixel of the current image, counted over all its
 * stored axes (1 pixel for none; an image of one axis in the row layout is
 * its one row), from (into) `image`, which holds pixels of
 * the handle's datatype.  The write switches the HDU's scaling off first and
 * stores the values as they are; the read takes the scaling in force.  Keeps
 * the previous status.  1, or -1 with BAD_DATATYPE (410) for an unknown
 * datatype, BAD_NAXES (213) when the product of the stored lengths
 * overflows 64 bits, NOT_IMAGE (233) (all three with nothing transferred),
 * BAD_PIX_NUM (321) for a
 * write of more pixels than the HDU's own axes hold (nothing written: CFITSIO
 * would write them over the next HDU), CFITSIO's status (BAD_COL_NUM (302) on
 * an image of no axes), READONLY_FILE (112) for the write, or
 * BAD_FILEPTR (114). */
FITS_API int FITS_read_image(FITS_ID fits, void* image);
FITS_API int FITS_write_image(FITS_ID fits, void* image);

/* Reads (writes) the next row of a two-dimensional image: the row cursor,
 * shared by both, advances by one and names the row r, which starts at
 * pixel (1, r) and, on an HDU of more axes, in its first plane.  A row holds
 * the second stored axis length of pixels; on an image of one axis, the
 * length its open stored.  Opening or closing an image rewinds the cursor; a
 * failed row still advances it.  The write switches the HDU's scaling off
 * first and discards any previous status; the read takes the scaling in
 * force.  1, or -1 with NEG_AXIS (323) when the handle's image has no pixel
 * (no axes, or a stored length of 0 on one of its axes), NOT_IMAGE (233)
 * for an HDU that is not an image, or BAD_PIX_NUM (321) for a write
 * whose pixels would run past the HDU's data, as a row after the last one's
 * do, and every row after the first on an HDU of one axis: then nothing
 * changes, not even the cursor.  A read of a row past the HDU's data, and
 * of every row after the first on an HDU of one axis, fails with
 * BAD_ELEM_NUM (308), the cursor advanced.
 * Otherwise CFITSIO's status (BAD_DATATYPE (410) for an unknown
 * datatype, BAD_COL_NUM (302) for a write on an HDU of no axes),
 * READONLY_FILE (112) for the write, or BAD_FILEPTR (114). */
FITS_API int FITS_read_image_row(FITS_ID fits, void* row);
FITS_API int FITS_write_image_row(FITS_ID fits, void* row);

/* Reads the first naxes[0] x naxes[1] pixels (the first two stored axis
 * lengths; none when the second is 0) of the current image into `data`, in
 * the handle's datatype, with the scaling in force.  1, or -1 with
 * BAD_NAXES (213) when their product overflows 64 bits or NOT_IMAGE (233)
 * (nothing read), CFITSIO's status or BAD_FILEPTR (114). */
FITS_API int FITS_read_img_extension(FITS_ID fits, void* data);

/* Reads the first naxes[0] x naxes[1] pixels of a 16-bit image into `data`
 * as unsigned 16-bit values, stored value + 32768 whatever the header's
 * BZERO; that offset stays in force for later reads of the HDU.  Keeps the
 * previous status and then fails at once.  1, or -1 with BAD_NAXES (213)
 * when the product of the two lengths overflows 64 bits (nothing read, no
 * offset set, whatever the previous status), NOT_IMAGE (233) (nothing read,
 * no offset set), CFITSIO's status (BAD_COL_NUM (302) on an image of no
 * axes) or BAD_FILEPTR (114). */
FITS_API int FITS_read_USHORT_img_extension(FITS_ID fits, void* data);

/* Writes as many pixels as the first `naxis` stored axis lengths give (1 for
 * `naxis` 0) from `data`, in the handle's datatype, from the first pixel,
 * with the HDU's scaling switched off.  `datatype`, `bitpix` and `naxes` are
 * not used.  1, or -1 with BAD_DIMEN (320) when `naxis` is outside 0 to 4,
 * BAD_NAXES (213) when the lengths' product overflows 64 bits, NOT_IMAGE
 * (233), BAD_PIX_NUM (321) when the HDU's own axes hold fewer pixels (all
 * four with nothing written), CFITSIO's status (BAD_COL_NUM (302) on an
 * image of no axes), READONLY_FILE (112) or BAD_FILEPTR (114). */
FITS_API int FITS_write_img_extension(FITS_ID fits, const void* data, int datatype, int bitpix, int naxis,
                                      int* naxes);

/* Stores the geometry naxes[0 .. naxis-1] (natural layout) and the datatype of
 * `bitpix` in the handle, rewinding the row cursor, then writes all its
 * pixels from `data` into the current HDU (no HDU is created), as
 * FITS_write_img_extension.  `datatype` is not used.  1, or -1
 * with BAD_DIMEN (320) when `naxis` is outside 0 to 4, BAD_NAXES (213) for
 * a negative length or NULL_INPUT_PTR (115) for a null `naxes` with `naxis`
 * above 0 (nothing stored or written); BAD_NAXES (213) when the lengths'
 * product overflows 64 bits, NOT_IMAGE (233) or BAD_PIX_NUM (321) when the
 * HDU's own axes hold fewer pixels (the geometry stored, nothing written);
 * CFITSIO's status, READONLY_FILE (112) or BAD_FILEPTR (114). */
FITS_API int FITS_write_primary_array(FITS_ID fits, const void* data, int datatype, int bitpix, int naxis,
                                      int* naxes);

/* Reads every pixel of the current image, counted as FITS_read_image counts
 * them, into `image` as values of `datatype` (TBYTE, TSBYTE, TSHORT,
 * TUSHORT, TINT, TUINT, TLONG, TULONG, TLONGLONG, TULONGLONG, TFLOAT or
 * TDOUBLE), with the header's BSCALE and BZERO applied: a scaled integer
 * image arrives as its physical values, whatever scaling a write or
 * FITS_read_USHORT_img_extension set, which stays in force for the other
 * transfers.  Values convert to an integer type truncated toward zero;
 * BLANK pixels are not told apart.  Clears the register, unlike
 * FITS_read_image.  1, or -1 with BAD_DATATYPE (410) for another datatype
 * or NOT_IMAGE (233) when the current HDU is a table (both with nothing
 * read), BAD_NAXES (213) as for FITS_read_image, NUM_OVERFLOW (412) when a
 * value lies outside the datatype's range (it arrives clipped), CFITSIO's
 * status (BAD_COL_NUM (302) on an image of no axes), or BAD_FILEPTR (114). */
FITS_API int FITS_read_image_as(FITS_ID fits, int datatype, void* image);

/* ---- Table lifecycle ---------------------------------------------------- */

/* Appends an empty HDU for a table of `nrows` rows and makes it current, with
 * one column descriptor per TFORM code tform[0 .. ncolumns-1] (1J, 1E, 20A,
 * ...).  The header is the caller's to write, with the same TFORM codes.
 * A table current before is replaced without its NAXIS2 being rewritten; the
 * row cursor goes on where it was (FITS_table_move_to_row(fits, 0) restarts
 * it).  `nrows` bounds FITS_table_move_to_row and FITS_read_row.  1 once the
 * HDU exists, even when a TFORM code is rejected (its status, such as
 * BAD_TFORM_DTYPE (262), stays in the register, and that column and the
 * later ones are skipped by the row transfers) or memory runs out
 * (MEMORY_ALLOCATION (113)); -1 with CFITSIO's status, READONLY_FILE (112)
 * or BAD_FILEPTR (114). */
FITS_API int FITS_open_new_table(FITS_ID fits, int nrows, int ncolumns, char (*tform)[25]);

/* The same as FITS_open_new_table; `ttype`, `tunit` and `extname` are not
 * used. */
FITS_API int FITS_init_table(FITS_ID fits, int nrows, int ncolumns, char (*ttype)[25], char (*tform)[25],
                             char (*tunit)[25], const char* extname);

/* Makes HDU `table_number` current, which must be an ASCII or binary table,
 * stores its row and column counts in *nrows and *ncolumns and describes its
 * columns, for the cells of the row transfers (see there).  A table current
 * before is replaced as by FITS_open_new_table, and the row cursor goes on
 * where it was.  1, or -1 with NOT_TABLE (235) when the HDU is an image,
 * when no HDU was reached, or when its header cannot be read, as that of a
 * new HDU not yet written (the table current before stays, and *nrows and
 * *ncolumns are untouched), NUM_OVERFLOW (412) for a row count beyond an
 * int (the same, the table's HDU current), CFITSIO's status,
 * MEMORY_ALLOCATION (113), or BAD_FILEPTR (114). */
FITS_API int FITS_open_old_table(FITS_ID fits, int table_number, int* nrows, int* ncolumns);

/* Switches CFITSIO's scaling of `column` of the handle's table off, which
 * must be the current HDU: a column exchanged as doubles then carries the
 * stored values.  Always 1 for an open handle; a failure leaves its status
 * in the register: BAD_COL_NUM (302) for a column the table does not have,
 * NOT_TABLE (235) when the current HDU is not the handle's table (an image,
 * another table), the statuses of a new table's header CFITSIO cannot read
 * (see the row transfers).  -1 with BAD_FILEPTR (114). */
FITS_API int FITS_clear_tscale(FITS_ID fits, int column);

/* Sets the row cursor to `rownum`, so that the next FITS_write_table,
 * FITS_read_table or FITS_read_row uses row rownum + 1.  Keeps the previous
 * status: after an earlier failure the cursor moves but the result is -1.
 * 1, or -1 with BAD_ROW_NUM (307) and the cursor unchanged when `rownum` is
 * above the table's row count, or BAD_FILEPTR (114). */
FITS_API int FITS_table_move_to_row(FITS_ID fits, int rownum);

/* Describes column `column` of the handle's table, as the row transfers see
 * it.  Into `name` and `unit`, buffers of 71 bytes (FLEN_VALUE), its TTYPEn
 * and TUNITn values, each the empty string when the header has none; in
 * *datatype the code of the cell FITS_write_table and FITS_read_table take
 * a pointer to: TBYTE, TSHORT, TINT, TFLOAT or TDOUBLE for unsigned char*,
 * short*, int*, float*, double* (TDOUBLE also for a scaled column),
 * TSTRING for a text cell, TLOGICAL for a logical cell (a char*, as for
 * text, holding "T" or "F"), and 0 for a column they take no pointer for;
 * in *repeat its repeat count (the transfers exchange a cell's first
 * element); in *width CFITSIO's width of one element, which for text and
 * logical cells counts characters: a buffer of width + 1 bytes holds the
 * cell.  Any of the out pointers may be null.  1, or -1 with NOT_TABLE
 * (235) when the handle has no table or its table is not the current HDU,
 * BAD_COL_NUM (302) for a column outside 1 to the table's column count, or
 * BAD_FILEPTR (114). */
FITS_API int FITS_get_column(FITS_ID fits, int column, char* name, char* unit, int* datatype, long* repeat,
                             int* width);

/* Stores in *column the number of the handle's table column named `name`,
 * compared as CFITSIO compares column names when told to ignore case:
 * letters of either case alike, trailing blanks aside.  `name` is a name,
 * not a template: '*', '?' and '#' stand for themselves.  1, or -1 with *column untouched and
 * COL_NOT_FOUND (219) when no column has that name, COL_NOT_UNIQUE (237)
 * when more than one has, NOT_TABLE (235) as for FITS_get_column,
 * NULL_INPUT_PTR (115) for a null name, or BAD_FILEPTR (114). */
FITS_API int FITS_find_column(FITS_ID fits, const char* name, int* column);

/* ---- Row transfer ------------------------------------------------------- */
/* FITS_write_table and FITS_read_table take one pointer per column, in
 * column order, of the type CFITSIO exchanges the column in:
 * - binary tables, by TFORM letter: L char* (the text "T" or "F"), B
 *   unsigned char*, I short*, J int*, A char*, E float*, D double*; K, X, C,
 *   M, P and Q take no argument, nor, in a table made by
 *   FITS_open_new_table, S, U, V and W.  A column of an existing binary
 *   table with TSCALn other than 1 or TZEROn other than 0 (the unsigned
 *   columns among them) takes double*, holding the scaled value, whatever
 *   its letter.
 * - ASCII tables, by width w and decimals d: Aw char*; Iw short* for w up
 *   to 4 and int* above; Fw.d float* for w up to 7 and double* above; Ew.d
 *   float* for d up to 6 and double* above; Dw.d double*.  TSCALn and
 *   TZEROn leave these types alone.
 * The cell of a vector column (repeat above 1, text aside) is its first
 * element.  A column of repeat 0 (0J, 0A) takes its argument and moves
 * nothing: a read leaves a number cell as it was and gives a text cell the
 * empty string.
 * CFITSIO reads a new table's header at the first call that transfers its
 * rows (the raw ones too) or FITS_clear_tscale.  Until the header reads, as
 * before the caller has written it, each such call fails with CFITSIO's
 * status (UNKNOWN_REC (252) for a header not yet written; NOT_POS_INT (209)
 * when NAXIS2 or PCOUNT holds no integer) and moves nothing, the row cursor
 * included. */

/* Writes the next row of the current table (the row cursor advances by one
 * and names it) from one pointer per column, as the note above says: char*
 * (a terminated string) for a string column, and for a logical column char*
 * whose first character 'F' writes false and any other true.  Columns that
 * take no argument are left unwritten.  With no table current nothing is
 * taken and the cursor still advances.  The highest row written becomes
 * NAXIS2 when the table is released.
 * 1, or -1 with CFITSIO's status (the cells before the failing one stay
 * written, and the cursor advanced), NULL_INPUT_PTR (115) when a null pointer
 * is taken for a cell (the row stops there; a cell that failed before it
 * keeps its own status), READONLY_FILE (112) with nothing changed,
 * NOT_TABLE (235) when another HDU has been made current since the table was
 * (a move, a refused image or table open, a copy from this handle: nothing
 * moves; open the table again to go on), BAD_ROW_NUM (307) when the cursor
 * stands at INT_MAX, the last row an int can name (nothing moves), the
 * statuses of a new table's header CFITSIO cannot read (see above), or
 * BAD_FILEPTR (114). */
FITS_API int FITS_write_table(FITS_ID fits, ...);

/* Reads the next row of the current table into one pointer per column, as
 * FITS_write_table takes them; a string column arrives as its text without
 * trailing blanks (a cell of blanks as the empty string), a logical column
 * as the text "T" or "F", each into a buffer the caller sizes for the
 * column's width and a terminator (2 bytes for a logical).  A null field of
 * an ASCII table (one that holds its TNULLn string) arrives as 0 in an
 * integer cell, NaN in a floating cell and the empty string in a text cell;
 * binary tables deliver the values they store.  1, or -1 with CFITSIO's
 * status (the text cell that failed and every later one of the row then
 * receive the last text the row delivered, or the empty string, cut to the
 * cell's width), NULL_INPUT_PTR (115), NOT_TABLE (235), BAD_ROW_NUM (307)
 * and the statuses of an unread header as for FITS_write_table, or
 * BAD_FILEPTR (114). */
FITS_API int FITS_read_table(FITS_ID fits, ...);

/* Reads the first 8 bytes of the next row (the row cursor advances) of the
 * current HDU into `row`; a row is NAXIS1 bytes of a table, the whole data
 * of an image.  1, or -1 with BAD_ROW_NUM (307) when the table's row count
 * is reached, BAD_ROW_WIDTH (241) when the rows are narrower than 8 bytes
 * (a table with NAXIS1 below 8 or not an integer, an image whose pixels
 * take fewer than 8 bytes; nothing is read and the cursor stays), the
 * statuses of a new table's header CFITSIO cannot read (see the note
 * above), CFITSIO's status, or BAD_FILEPTR (114). */
FITS_API int FITS_read_row(FITS_ID fits, void* row);

/* Writes 8 bytes from `row` at the start of row 1 of the current HDU; the
 * row cursor is left alone and the write does not count for NAXIS2.  1, or
 * -1 with BAD_ROW_WIDTH (241) when the rows are narrower than 8 bytes (as
 * for FITS_read_row; nothing is written), the statuses of a new table's
 * header CFITSIO cannot read, CFITSIO's status, READONLY_FILE (112) or
 * BAD_FILEPTR (114). */
FITS_API int FITS_write_row(FITS_ID fits, void* row);

/* ---- HDU copying -------------------------------------------------------- */

/* The copies append to `to` and make the HDU copied current in `from`; the
 * image, table and walk state of both handles stays as it was.  CFITSIO fits
 * the copy to its place: a primary HDU copied behind another HDU becomes an
 * IMAGE extension, and an extension copied into an empty file gets an empty
 * primary HDU before it.  A header copied without its data declares a data
 * area all the same, which CFITSIO fills with zeros.  Both handles must name
 * open files (BAD_FILEPTR (114), nothing moved or copied) and `to` must be
 * writable (READONLY_FILE (112), nothing moved or copied); a copy of a
 * handle into itself, or between two handles open on one file (by one name,
 * a hard or a symbolic link), fails with SAME_FILE (101), nothing moved or
 * copied.  A copy that fails leaves `from` at the HDU that was current, its
 * table still open.  A table with rows written since it was opened or
 * created (FITS_write_table) gets its NAXIS2 recorded first, as
 * FITS_close_table records it, when it is the HDU copied and the current HDU
 * of `from` or of another handle of its file: the copy holds every row, and
 * the table stays open for more.  Data of negative size (a negative GCOUNT)
 * are refused with NEG_BYTES (306) before anything is copied. */

/* Copies the header (only) of the HDU of `from` whose EXTNAME is `extname`
 * (in any case) and EXTVER `extver` (0: any version) to the end of `to`.
 * The header of a binary table with a heap is copied declaring none
 * (PCOUNT = 0, no THEAP): the copy's rows are zeros, which point at no array.
 * 1, or -1 with BAD_HDU_NUM (301) and `to` unchanged when no HDU has that
 * name and version, CFITSIO's status, READONLY_FILE (112) or BAD_FILEPTR
 * (114). */
FITS_API int FITS_copy_hdu(FITS_ID from, const char* extname, int extver, FITS_ID to);

/* Copies the header (only) of HDU `number` (0: the primary) of `from` to the
 * end of `to`, a table's heap as for FITS_copy_hdu.  1, or -1 with `to`
 * unchanged and END_OF_FILE (107) for a missing HDU ("the file ends before
 * HDU n"), BAD_HDU_NUM (301) for a negative number, or CFITSIO's status;
 * READONLY_FILE (112) or BAD_FILEPTR (114). */
FITS_API int FITS_copy_header(FITS_ID from, int number, FITS_ID to);

/* Copies HDU `number` of `from`, header and data, to the end of `to`.  A
 * binary table whose heap starts after a gap (THEAP beyond its rows) is
 * copied with its heap packed right after the rows, without the THEAP card
 * and with PCOUNT the heap's size; its cells read back the same.
 * 1, or -1 as FITS_copy_header, and with `to` unchanged: END_OF_FILE (107)
 * also when the HDU's data run past the end of the file (the detail says
 * so), BAD_HEAP_PTR (264) for a THEAP outside the table's data. */
FITS_API int FITS_copy_hduno(FITS_ID from, int number, FITS_ID to);

/* ---- Checksums ---------------------------------------------------------- */
/* DATASUM and CHECKSUM of the current HDU, as CFITSIO writes and checks
 * them.  Both operations first record the rows of the handle's table in its
 * NAXIS2 as FITS_close_table does, when it is the current HDU, and keep the
 * table open.  CFITSIO leaves a checksum as it is when the HDU changes, so
 * FITS_close_file brings each checksum FITS_write_checksum wrote up to date
 * (rewriting nothing where it still holds): what the handle changed in that
 * HDU after it (cards, rows, NAXIS2, pixels) is covered.  Until the close, a
 * verification shows such a change as a wrong sum. */

/* Writes DATASUM and CHECKSUM for the current HDU.  A header whose mandatory
 * cards are not all written yet (SIMPLE or XTENSION to NAXISn, and to
 * TFIELDS for a table) is refused with the status CFITSIO's reading of it
 * gives, such as NO_SIMPLE (221) for an empty one or NO_NAXIS (223), and
 * left unchanged.  1, or -1 with CFITSIO's status, READONLY_FILE (112) or
 * BAD_FILEPTR (114). */
FITS_API int FITS_write_checksum(FITS_ID fits);

/* Verifies DATASUM into *data_ok and CHECKSUM (the whole HDU) into *hdu_ok
 * for the current HDU: 1 correct, 0 missing, -1 wrong.  1, or -1 with both
 * untouched and CFITSIO's status, NULL_INPUT_PTR (115) for a null pointer, or
 * BAD_FILEPTR (114). */
FITS_API int FITS_verify_checksum(FITS_ID fits, int* data_ok, int* hdu_ok);

#ifdef __cplusplus
}  // extern "C"

/* ---- Throwing variants -------------------------------------------------- */
/* Each calls the plain operation of its name with the same arguments and
 * returns 1 when it succeeds; otherwise it raises std::runtime_error whose
 * what() names the operation and carries the status text T.  The variants
 * marked "closes" close the file before raising (the register then holds the
 * close's status, and the handle is free when the close succeeded). */

/* "Error opening FITS file: \"<filename>\", error is: " T */
FITS_API int FITS_open_file_ex(FITS_ID* ff, const char* filename, int rwmode);
/* "Error closing FITS file: " T */
FITS_API int FITS_close_file_ex(FITS_ID ff);
/* "Error closing FITS table: " T */
FITS_API int FITS_close_table_ex(FITS_ID ff);
/* Closes.  "FITS_write_keyword error: " T ", for keystring: " <keystring> */
FITS_API int FITS_write_keyword_ex(FITS_ID ff, const char* keystring);
/* Closes.  "FITS_open_old_img error: " T */
FITS_API int FITS_open_old_img_ex(FITS_ID ff, int extNum);
/* Closes.  "FITS_open_new_table error: " T */
FITS_API int FITS_open_new_table_ex(FITS_ID ff, int nrows, int ncolumns, char (*tform)[25]);
/* Closes.  "FITS_open_old_table_ex error : " T */
FITS_API int FITS_open_old_table_ex(FITS_ID ff, int groupNum, int* nrows, int* ncolumns);
/* "Error reading FITS bool keyword <name>:" T, and likewise int, float,
 * double and string. */
FITS_API int FITS_read_bool_keyword_ex(FITS_ID ff, const char* name, int* value);
FITS_API int FITS_read_int_keyword_ex(FITS_ID ff, const char* name, int* value);
FITS_API int FITS_read_float_keyword_ex(FITS_ID ff, const char* name, float* value);
FITS_API int FITS_read_double_keyword_ex(FITS_ID ff, const char* name, double* value);
FITS_API int FITS_read_str_keyword_ex(FITS_ID ff, const char* keyname, char* keyvalue, const int& maxlen);
/* Close.  Write one row of a table of at most N columns of known type from
 * the N cell pointers; "FITS_write_table error: " T */
FITS_API int FITS_write_table_1_ex(FITS_ID ff, void* a);
FITS_API int FITS_write_table_2_ex(FITS_ID ff, void* a, void* b);
FITS_API int FITS_write_table_3_ex(FITS_ID ff, void* a, void* b, void* c);
FITS_API int FITS_write_table_4_ex(FITS_ID ff, void* a, void* b, void* c, void* d);
FITS_API int FITS_write_table_5_ex(FITS_ID ff, void* a, void* b, void* c, void* d, void* e);
FITS_API int FITS_write_table_6_ex(FITS_ID ff, void* a, void* b, void* c, void* d, void* e, void* f);
FITS_API int FITS_write_table_7_ex(FITS_ID ff, void* a, void* b, void* c, void* d, void* e, void* f, void* g);
/* Closes.  Returns `retval` when it is 1; otherwise closes `ff` and raises
 * "FITS_write_table error: " T. */
FITS_API int FITS_wt_return(const FITS_ID& ff, const int& retval);
/* "<operation> error: " T, then ": " and the detail (FITS_last_errdetail)
 * when there is one, as in "FITS_find_column error: named column not found:
 * no column of the table is named \"FLUX\"".  The file stays open.
 * FITS_verify_checksum_ex raises only when the verification cannot be made,
 * not for a wrong checksum. */
FITS_API int FITS_get_num_hdus_ex(FITS_ID ff, int* count);
FITS_API int FITS_get_hdu_type_ex(FITS_ID ff, int number, int* type);
FITS_API int FITS_read_image_as_ex(FITS_ID ff, int datatype, void* image);
FITS_API int FITS_get_column_ex(FITS_ID ff, int column, char* name, char* unit, int* datatype, long* repeat,
                                int* width);
FITS_API int FITS_find_column_ex(FITS_ID ff, const char* name, int* column);
FITS_API int FITS_write_checksum_ex(FITS_ID ff);
FITS_API int FITS_verify_checksum_ex(FITS_ID ff, int* data_ok, int* hdu_ok);

#endif /* __cplusplus */

#endif /* FITS_PUBLIC_H */
