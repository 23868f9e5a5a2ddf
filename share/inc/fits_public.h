/* fits_public.h: a flat, handle-based interface for reading and writing FITS
 * files, built on CFITSIO.
 *
 * Conventions, stated once for every operation below:
 * - A file is addressed by a small integer handle, FITS_ID (0 to 99), which
 *   FITS_open_file hands out and FITS_close_file takes back.  At most 100
 *   files are open at once.
 * - A plain operation returns 1 for success and -1 for failure; its entry
 *   says where not.  The CFITSIO status of the failure (0 meaning none) stays
 *   in the calling thread's status register, shared by all handles, until an
 *   operation of that thread clears it: FITS_err() reads it, FITS_errmsg()
 *   and FITS_last_errmsg() give its text, FITS_last_errdetail() the detail.
 * - An operation clears the register first, unless its entry says "leaves the
 *   register alone" or "keeps the previous status".  One that keeps it, and
 *   so fails at once after an earlier failure, says in its detail what it did
 *   not do and which status it kept, with the earlier call's detail on the
 *   lines after "earlier: ".
 * - Every operation on a handle refuses one that names no open file with
 *   BAD_FILEPTR (114), and every operation that writes (the card writes and
 *   the delete, the creation of an image or table HDU, the pixel, row and
 *   checksum writes, a copy into `to`) refuses a handle opened read-only
 *   (mode 0) with READONLY_FILE (112): at once, touching nothing, out-values
 *   included.  The entries do not repeat these two.
 * - A CFITSIO call that fails gives its own status, which the entries do not
 *   repeat either; they name the statuses the library sets itself and those
 *   of CFITSIO a caller meets in ordinary use.
 * - HDUs are numbered from 0 (the primary HDU); table rows, table columns,
 *   pixel coordinates and header records from 1, as in FITS.
 * - Buffers passed out belong to the caller, who sizes them as each entry
 *   says; strings passed in are only read during the call.
 * - Threads: each handle, and each file whatever handles it has open, is
 *   used by one thread at a time; any number of threads work at once on
 *   different files.  The 100 handles are the process's: any thread may open
 *   a file, and close the handles it uses, at any time, and no two open files
 *   get the same handle.  A handle passes to another thread only between
 *   calls the program orders (a lock, a join).  The status register, its text
 *   and detail and the end-of-walk flag are each thread's own.  CFITSIO keeps
 *   one message stack for the whole process, from which a detail takes
 *   CFITSIO's words: while calls of other threads fail at the same time, a
 *   detail may lack those words or hold words of another thread's failure;
 *   the library's own words are always the thread's.
 * - Statuses are named by their CFITSIO names, with the number.
 */
#ifndef FITS_PUBLIC_H
#define FITS_PUBLIC_H

#include <stdint.h>

/* Handle of an open FITS file: an index of the library's table of files. */
typedef int32_t FITS_ID;

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Status and messages ------------------------------------------------ */

/* The status register: the CFITSIO status left by the last operation that set
 * it, 0 for none.  Leaves the register alone. */
int FITS_err(void);

/* CFITSIO's text (at most 30 characters) for `status`.  The text lives in one
 * buffer of the calling thread, valid until its next lookup; the register is
 * untouched. */
const char* FITS_errmsg(int status);

/* The text of the status register's code: FITS_errmsg(FITS_err()). */
const char* FITS_last_errmsg(void);

/* The detail behind the status in the register, one message a line: what
 * CFITSIO recorded for the failure (which keyword, which file name and why),
 * or the library's own words for a code it set itself.  The empty string when
 * the register is 0 or nothing more is known, never the words of an earlier
 * failure, whatever its status.  Valid until the thread's next operation; the
 * register is untouched. */
const char* FITS_last_errdetail(void);

/* Prints "FITS Error <n>" and the text for `n` on standard output, two
 * lines.  Leaves the register alone. */
void prerr(int n);

/* ---- Open and close ----------------------------------------------------- */

/* Opens or creates `filename` and stores its handle, the lowest free one, in
 * *fits (unchanged on failure).  `rwmode` 0 opens an existing file read-only;
 * 1 opens one read-write or creates a missing one; 2 creates a new file,
 * deleting one of that name first; any other value acts as 1.  The name is
 * the path it is: no extended syntax, a leading '~' or blank and a trailing
 * blank belong to it, and a file is never taken for another one open under a
 * name that reads the same.  -1 with TOO_MANY_FILES (103) when all 100
 * handles are in use, nothing on disk touched; FILE_NOT_OPENED (104), nothing
 * touched, for mode 0 on a missing or unreadable name, mode 1 on an existing
 * one that cannot be read, a directory, or a name beyond the 1024 characters
 * CFITSIO takes (counting "./" ahead of a leading '~' or blank, and the
 * directory of a name with ".." resolved); FILE_NOT_CLOSED (110) for mode 2
 * on an existing name that cannot be deleted (a directory among them);
 * FILE_NOT_CREATED (105), nothing deleted, for mode 2 on an unreadable
 * directory or a name too long as above; NULL_INPUT_PTR (115) for a null
 * `fits` or `filename`.
 * Any mode but 0 refuses an existing file that CFITSIO's writes would spoil,
 * writing nothing to it, with a detail naming the HDU at fault (mode 0 reads
 * such files): END_OF_FILE (107) when it lacks a 2880-byte block or more of
 * the data its headers declare; NEG_BYTES (306) for an HDU whose data have a
 * negative size (a negative GCOUNT, PCOUNT or THEAP); BAD_HEAP_PTR (264) for
 * a binary table whose THEAP starts its heap inside its rows or past its
 * data; FILE_NOT_OPENED (104) for a binary table whose heap starts after a
 * gap that makes CFITSIO count its data to a later block than FITS does.
 * These checks are not made while a writable handle has the file open under
 * the same path: CFITSIO then shares its buffers between the two handles. */
int FITS_open_file(FITS_ID* fits, const char* filename, int rwmode);

/* Releases the handle's table (FITS_close_table), brings up to date the
 * checksum of each HDU that FITS_write_checksum wrote through the handle and
 * that still has a CHECKSUM card, closes the file and frees the handle, also
 * when the close fails.  -1 with WRITE_ERROR (106) when any write to the file
 * failed since it was opened, even one an earlier call reported.  A file
 * created (mode 2) whose primary header was never written closes, as CFITSIO
 * closes it, with -1 and UNKNOWN_REC (252), and stays on disk as one block
 * holding only END, which is no FITS file. */
int FITS_close_file(FITS_ID fits);

/* Releases the handle's current table: writes the rows waiting in its block
 * and records its rows in NAXIS2 (see Row transfer), frees the column
 * descriptors and resets the row cursor.  Always 1 for an open handle;
 * leaves the register alone but for the failed write of waiting rows and the
 * NAXIS2 update, which leave their status there. */
int FITS_close_table(FITS_ID fits);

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

/* Appends the card `keystring` (an 80-character card image at most) at the
 * end of the current header.  An END card ("END", or "END " and at least one
 * more character) is ignored, since CFITSIO keeps the END card itself: 1 and
 * the register left alone, also on a read-only handle.  "END " alone is no
 * such card: it is written, and the header ends there.  -1 with a structural
 * card's status (above). */
int FITS_write_keyword(FITS_ID fits, const char* keystring);

/* The same as FITS_write_keyword. */
int FITS_add_keyword(FITS_ID fits, const char* keystring);

/* Replaces the card whose keyword is the first 8 characters of `keystring` by
 * `keystring`, or appends it when the header has none.  A HIERARCH card's
 * keyword is its whole name up to the '=', case and the blanks around it
 * aside (an ordinary card of that name is its card too).  A replaced long
 * string takes its CONTINUE cards with it.  Commentary cards (COMMENT,
 * HISTORY, a blank keyword, HIERARCH with no '=') are always appended; an END
 * card is ignored as by FITS_write_keyword.  -1, the header unchanged, with
 * BAD_KEYCHAR (207) for a CONTINUE card or a structural card's status. */
int FITS_update_keyword(FITS_ID fits, const char* keystring);

/* Each sets keyword `name` of the current header to `value`, with no
 * comment, replacing its value or appending the keyword.  The bool form
 * writes T for any non-zero value.  The float and double forms write the
 * shortest text that reads back as the same value, with a decimal point or an
 * exponent (at most 9 and 17 significant digits: 0.1, 100.,
 * 1.7976931348623157E+308).  A string too long for one card is written whole,
 * but for its trailing blanks (which FITS does not count), by the long-string
 * (CONTINUE) convention; the first such string of a header appends the
 * LONGSTRN card and its four COMMENT cards that announce the convention.  A
 * name longer than 8 characters, or with a character other than letters,
 * digits, '-' and '_' (blanks around it aside), goes on a HIERARCH card,
 * which the convention cannot continue.  -1, the header unchanged, with
 * BAD_F2C (402) for NaN or an infinity, BAD_KEYCHAR (207) for a string with a
 * character outside printable ASCII (blank to '~') or one its HIERARCH card
 * cannot hold whole, or a structural card's status (above). */
int FITS_update_int_keyword(FITS_ID fits, const char* name, int value);
int FITS_update_bool_keyword(FITS_ID fits, const char* name, int value);
int FITS_update_float_keyword(FITS_ID fits, const char* name, float value);
int FITS_update_double_keyword(FITS_ID fits, const char* name, double value);
int FITS_update_string_keyword(FITS_ID fits, const char* name, const char* value);

/* Deletes every record of the current header, the mandatory ones included,
 * and stores in *keyword_count how many it deleted.  Keeps the previous
 * status: after an earlier failure it deletes nothing and stores 0.  1 when
 * the header ends empty, with KEY_OUT_BOUNDS (203) left in the register and a
 * detail that calls it a success; so when the register already holds it (an
 * earlier success on any handle, nothing clearing since), it deletes nothing,
 * stores 0 and returns 1.  On CFITSIO's failure *keyword_count counts the
 * records deleted before it. */
int FITS_delete_keywords(FITS_ID fits, int* keyword_count);

/* ---- Keyword reading and header walk ------------------------------------ */
/* The reads look in the current header.  The walk (FITS_read_first_keyword,
 * then FITS_read_next_keyword) keeps its place in the handle's slot, through a
 * change of HDU and the reuse of the slot by another file, so a walk starts
 * with FITS_read_first_keyword.  After the last record it delivers "END", then
 * the empty string, then "END" again and so on.  The end-of-walk flag behind
 * that is one for all handles of a thread: after "END" on one handle, the next
 * call of the thread on any handle delivers the empty string. */

/* Each reads keyword `name`, converted to the type, into *value; the bool
 * form stores 1 for T and 0 for F, the int form truncates a fraction toward
 * zero.  The int, float and double forms read a string value that holds a
 * number as that number; the float and double forms take subnormal doubles
 * (as small as 4.9E-324), which the float form reads as a zero of their sign.
 * Values of any length are read safely.  -1 with KEY_NO_EXIST (202) when the
 * header lacks it, VALUE_UNDEFINED (204) when it has no value, BAD_INTKEY
 * (403), BAD_LOGICALKEY (404), BAD_FLOATKEY (405), BAD_DOUBLEKEY (406),
 * BAD_C2I (407), BAD_C2F (408) or BAD_C2D (409) when the value does not
 * convert, NUM_OVERFLOW (412) when it lies outside the type's range. */
int FITS_read_int_keyword(FITS_ID fits, const char* name, int* value);
int FITS_read_bool_keyword(FITS_ID fits, const char* name, int* value);
int FITS_read_float_keyword(FITS_ID fits, const char* name, float* value);
int FITS_read_double_keyword(FITS_ID fits, const char* name, double* value);

/* Reads string keyword `name` (a long string whole, across its CONTINUE
 * cards) into `value`, `maxchar` bytes (at least 1): at most maxchar - 1
 * characters, the rest zero-filled, and a terminator at value[maxchar - 1].
 * A value of another type arrives as its text ("42", "T").  -1 with `value`
 * empty and KEY_NO_EXIST (202) or VALUE_UNDEFINED (204) as above. */
int FITS_read_string_keyword(FITS_ID fits, const char* name, char* value, int maxchar);

/* Copies the whole card of keyword `name` into `keystring`, 81 bytes.  -1
 * with `keystring` empty and KEY_NO_EXIST (202) when the header lacks it. */
int FITS_read_keyword(FITS_ID fits, const char* name, char* keystring);

/* Starts the walk: copies header record 1 into `keyword`, 81 bytes, as it
 * stands (a blank record 1 arrives empty).  A header with no records yet
 * delivers the empty string.  The end-of-walk flag is left as it is:
 * restarted right after "END", the walk delivers the empty string before
 * record 2.  -1 with `keyword` empty and the end-of-walk flag cleared. */
int FITS_read_first_keyword(FITS_ID fits, char* keyword);

/* Continues the walk: copies the next record into `keyword`, 81 bytes (a
 * blank record as two blanks; the end as the note above says).  Always 1 for
 * an open handle: a failed read delivers the empty string with CFITSIO's
 * status in the register, and the next call tries the same record again. */
int FITS_read_next_keyword(FITS_ID fits, char* keyword);

/* ---- Image geometry and HDU selection ----------------------------------- */
/* A handle keeps the geometry of one image (at most four axis lengths) and
 * its pixel datatype, for the pixel transfers, in one of two layouts: the
 * natural one (axis n is NAXISn) or the row layout that the row transfers
 * use (axis 1 is the row count, axis 2 the pixels in a row).  Opening,
 * creating or closing an image rewinds the image row cursor.  The two HDU
 * queries (FITS_get_num_hdus, FITS_get_hdu_type) leave the current HDU, the
 * handle's image and table (its row cursor and the rows it will record in
 * NAXIS2) and the scaling in force as they were: CFITSIO reads a header again
 * when it moves back to it, which puts the header's scaling back, so they put
 * back the scaling that a write, FITS_read_USHORT_img_extension or
 * FITS_clear_tscale set. */

/* The CFITSIO datatype code for a FITS BITPIX value: 8 or 1 TBYTE, 16 or 2
 * TSHORT, 32 or 3 TINT, -32 or 4 TFLOAT, -64 or 5 TDOUBLE, 20 TUSHORT, 40
 * TUINT, 64 TLONGLONG, anything else 999 (unknown).  Leaves the register
 * alone. */
int FITS_bitpix_2_datatype(int bitpix);

/* Appends an empty HDU for a 16-bit image of `nrows` rows of `sizerow` bytes
 * (sizerow / 2 pixels), in the row layout, and makes it current; the header
 * is the caller's to write.  -1 with BAD_NAXES (213), nothing created, when
 * `nrows` or `sizerow` is negative. */
int FITS_open_new_image(FITS_ID fits, int nrows, int sizerow);

/* Appends an empty HDU for an image of type `bitpix` with `naxis` axes of the
 * lengths naxes[0 .. naxis-1] (NAXIS1 first) and makes it current; the header
 * is the caller's to write.  -1, nothing created, with BAD_DIMEN (320) when
 * `naxis` is outside 0 to 4, BAD_NAXES (213) for a negative length, or
 * NULL_INPUT_PTR (115) for a null `naxes` with `naxis` above 0. */
int FITS_open_img_extension(FITS_ID fits, int bitpix, int naxis, int* naxes);

/* Makes HDU `extension_number` current as an image in the row layout, takes
 * its datatype from BITPIX and stores its row count (NAXIS2; an image of one
 * axis is one row, none when NAXIS1 is 0) in *nrows and its row size in
 * bytes, at 2 bytes a pixel whatever its BITPIX, in *colsize; a third and
 * fourth axis stay axes 3 and 4.  -1 with NOT_IMAGE (233) for an HDU other
 * than the primary that is not an image, BAD_DIMEN (320) for more than four
 * axes, BAD_NAXES (213) for an NAXIS1 whose row size in bytes overflows 64
 * bits, NUM_OVERFLOW (412) for a row count or row size beyond an int (these
 * four with the HDU current, and the handle's image and the out-values
 * unchanged); END_OF_FILE (107) for a missing HDU, whatever HDU was current,
 * BAD_HDU_NUM (301) for a negative number. */
int FITS_open_old_image(FITS_ID fits, int extension_number, int* nrows, int* colsize);

/* Makes HDU `extension_number` current as an image in the natural layout
 * (lengths beyond its axes 0) and takes its datatype from BITPIX.  -1 with
 * NOT_IMAGE (233), BAD_DIMEN (320), END_OF_FILE (107) or BAD_HDU_NUM (301),
 * as FITS_open_old_image. */
int FITS_open_old_img(FITS_ID fits, int extension_number);

/* Stores the number of axes of the handle's image in *naxis.  Always 1 for
 * an open handle; leaves the register alone. */
int FITS_get_img_naxis(FITS_ID fits, int* naxis);

/* Stores the length of axis `n` (1 to the number of axes) of the handle's
 * image, in the layout its open gave, in *naxisn.  -1 with *naxisn untouched
 * and BAD_DIMEN (320), or NUM_OVERFLOW (412) for a length beyond an int. */
int FITS_get_img_naxisn(FITS_ID fits, int n, int* naxisn);

/* Forgets the handle's image geometry (the pixel datatype stays).  Always 1
 * for an open handle; leaves the register alone. */
int FITS_close_image(FITS_ID fits);

/* Stores the number of HDUs of the file in *count, as CFITSIO counts them:
 * up to the first one it cannot read.  The current HDU counts also while its
 * header is being written.  -1 with *count untouched. */
int FITS_get_num_hdus(FITS_ID fits, int* count);

/* Stores the type of HDU `number` in *type as CFITSIO's code: IMAGE_HDU (0;
 * a compressed image too), ASCII_TBL (1) or BINARY_TBL (2).  While the header
 * of the current HDU is being written (the HDU was appended and no pixel or
 * row has been transferred since), its type is the one its XTENSION card
 * names, and the HDUs before it are not visited: the move would end that
 * header where it stands.  The same holds for a current header that CFITSIO
 * could not read, which then gives CFITSIO's status itself.  -1 with *type untouched and BAD_HDU_NUM (301) for
 * a negative number, END_OF_FILE (107) past the last HDU, NO_END (210) for an
 * HDU before a header being written. */
int FITS_get_hdu_type(FITS_ID fits, int number, int* type);

/* ---- Pixel transfer ----------------------------------------------------- */
/* The transfers move pixels of the handle's datatype between the caller's
 * buffer and the current HDU, by the geometry the handle stores.  Writes
 * switch the HDU's scaling off first and store the values as they are; reads
 * take the scaling in force.  Every transfer needs an image current: after
 * the checks of the handle's own geometry, a current HDU that is not an image
 * (a table) gives NOT_IMAGE (233), and a header CFITSIO cannot parse (a new
 * HDU whose cards are not written yet) CFITSIO's status, such as UNKNOWN_REC
 * (252), at every transfer until the header reads; nothing is moved.  The
 * HDU is judged as CFITSIO holds it at each
 * call: a header rewritten and read again since (a table open reads it,
 * through this handle or any other on the file) counts as it reads now.  The
 * transfers that keep the previous status keep an earlier failure instead.
 * A count of pixels over several axes whose product overflows 64 bits gives
 * BAD_NAXES (213), nothing moved, whatever the previous status.  Write
 * bound: a write never runs past the HDU's data, where CFITSIO would write
 * over the next HDU; more pixels than the HDU's own axes hold give
 * BAD_PIX_NUM (321), nothing written.  A write whose datatype is the HDU's
 * stored type (TBYTE for BITPIX 8, TSHORT 16, TINT 32, TLONGLONG 64, TFLOAT
 * -32, TDOUBLE -64) on an image that is not tile-compressed stores the same
 * bytes as CFITSIO's pixel call, in pieces of up to 1 MiB: the handle holds a
 * buffer of 1 MiB from its first such write to its close. */

/* Writes (reads) every pixel of the current image, counted over all its
 * stored axes (1 pixel for none; an image of one axis in the row layout is
 * its one row), from (into) `image`.  Keeps the previous status.  -1 with
 * BAD_DATATYPE (410), nothing moved, for an unknown datatype; BAD_COL_NUM
 * (302) on an image of no axes. */
int FITS_read_image(FITS_ID fits, void* image);
int FITS_write_image(FITS_ID fits, void* image);

/* Reads (writes) the next row of a two-dimensional image: the image row
 * cursor, shared by both, advances by one and names the row r, which starts
 * at pixel (1, r) and, on an HDU of more axes, in its first plane.  A row
 * holds the second stored axis length of pixels; on an image of one axis,
 * the length its open stored, and that image has one row only.  A failed
 * row still advances the cursor.  The write discards any previous status
 * (after an earlier failure the row is written with the scaling in force).
 * -1 with NEG_AXIS (323) when the handle's image has no pixel (no axes, or a
 * stored length of 0 on one of them); for a write past the HDU's data, as a
 * row after the last one, BAD_PIX_NUM (321) with nothing changed, not even
 * the cursor; for a read past it BAD_ELEM_NUM (308), the cursor advanced;
 * BAD_DATATYPE (410) for an unknown datatype, BAD_COL_NUM (302) for a write
 * on an HDU of no axes. */
int FITS_read_image_row(FITS_ID fits, void* row);
int FITS_write_image_row(FITS_ID fits, void* row);

/* Reads the first naxes[0] x naxes[1] pixels (the first two stored axis
 * lengths; none when the second is 0) of the current image into `data`. */
int FITS_read_img_extension(FITS_ID fits, void* data);

/* Reads the first naxes[0] x naxes[1] pixels of a 16-bit image into `data`
 * as unsigned 16-bit values, stored value + 32768 whatever the header's
 * BZERO; that offset stays in force for later reads of the HDU.  Keeps the
 * previous status.  -1 with no offset set for BAD_NAXES (213), NOT_IMAGE
 * (233) or a kept status; BAD_COL_NUM (302) on an image of no axes. */
int FITS_read_USHORT_img_extension(FITS_ID fits, void* data);

/* Writes as many pixels as the first `naxis` stored axis lengths give (1 for
 * `naxis` 0) from `data`, from the first pixel.  `datatype`, `bitpix` and
 * `naxes` are not used.  -1 with BAD_DIMEN (320), nothing written, when
 * `naxis` is outside 0 to 4; BAD_COL_NUM (302) on an image of no axes. */
int FITS_write_img_extension(FITS_ID fits, const void* data, int datatype, int bitpix, int naxis,
                             int* naxes);

/* Stores the geometry naxes[0 .. naxis-1] (natural layout) and the datatype of
 * `bitpix` in the handle, rewinding the image row cursor, then writes all its
 * pixels from `data` into the current HDU (no HDU is created), as
 * FITS_write_img_extension.  `datatype` is not used.  -1, nothing stored or
 * written, with BAD_DIMEN (320) when `naxis` is outside 0 to 4, BAD_NAXES
 * (213) for a negative length or NULL_INPUT_PTR (115) for a null `naxes` with
 * `naxis` above 0; the geometry stays stored when the write is refused
 * (BAD_NAXES (213), NOT_IMAGE (233), BAD_PIX_NUM (321)). */
int FITS_write_primary_array(FITS_ID fits, const void* data, int datatype, int bitpix, int naxis,
                             int* naxes);

/* Reads every pixel of the current image, counted as FITS_read_image counts
 * them, into `image` as values of `datatype` (TBYTE, TSBYTE, TSHORT, TUSHORT,
 * TINT, TUINT, TLONG, TULONG, TLONGLONG, TULONGLONG, TFLOAT or TDOUBLE), with
 * the header's BSCALE and BZERO applied: a scaled integer image arrives as its
 * physical values, whatever scaling a write or FITS_read_USHORT_img_extension
 * set, which stays in force for the other transfers.  Values convert to an
 * integer type truncated toward zero; BLANK pixels are not told apart.
 * Unlike FITS_read_image it clears the register.  -1 with BAD_DATATYPE (410)
 * for another datatype or NOT_IMAGE (233) for a table (both with nothing
 * read), NUM_OVERFLOW (412) when a value lies outside the datatype's range (it
 * arrives clipped), BAD_COL_NUM (302) on an image of no axes. */
int FITS_read_image_as(FITS_ID fits, int datatype, void* image);

/* ---- Table lifecycle ---------------------------------------------------- */
/* A handle keeps one current table: its column descriptors, its row count and
 * the row cursor of the row transfers.  Opening or creating a table replaces
 * the one current before without rewriting that one's NAXIS2, and the row
 * cursor goes on where it was (FITS_table_move_to_row(fits, 0) restarts
 * it). */

/* Appends an empty HDU for a table of `nrows` rows and makes it current, with
 * one column descriptor per TFORM code tform[0 .. ncolumns-1] (1J, 1E, 20A,
 * ...); the header is the caller's to write, with the same codes.  `nrows`
 * bounds FITS_table_move_to_row and FITS_read_row.  1 once the HDU exists,
 * even when a TFORM code is rejected (its status, such as BAD_TFORM_DTYPE
 * (262), stays in the register, and the row transfers skip that column and
 * the later ones) or memory runs out (MEMORY_ALLOCATION (113)). */
int FITS_open_new_table(FITS_ID fits, int nrows, int ncolumns, char (*tform)[25]);

/* The same as FITS_open_new_table; `ttype`, `tunit` and `extname` are not
 * used. */
int FITS_init_table(FITS_ID fits, int nrows, int ncolumns, char (*ttype)[25], char (*tform)[25],
                    char (*tunit)[25], const char* extname);

/* Makes HDU `table_number` current, which must be an ASCII or binary table,
 * stores its row and column counts in *nrows and *ncolumns and describes its
 * columns for the cells of the row transfers.  -1 with NOT_TABLE (235), the
 * table current before kept and *nrows and *ncolumns untouched, when the HDU
 * is an image, when no HDU was reached, or when its header cannot be read, as
 * that of a new HDU not yet written; NUM_OVERFLOW (412), the same but the
 * table's HDU current, for a row count beyond an int; MEMORY_ALLOCATION
 * (113). */
int FITS_open_old_table(FITS_ID fits, int table_number, int* nrows, int* ncolumns);

/* Switches CFITSIO's scaling of `column` of the handle's table, which must be
 * the current HDU, off: a column exchanged as doubles then carries the
 * stored values.  Always 1 for an open handle; a failure leaves its status in
 * the register: BAD_COL_NUM (302) for a column the table does not have,
 * NOT_TABLE (235) when the current HDU is not the handle's table (an image,
 * another table), or the statuses of a new table's header CFITSIO cannot read
 * (see Row transfer). */
int FITS_clear_tscale(FITS_ID fits, int column);

/* Sets the row cursor to `rownum`, so that the next FITS_write_table,
 * FITS_read_table or FITS_read_row uses row rownum + 1.  Keeps the previous
 * status: after an earlier failure the cursor moves but the result is -1.
 * -1 with BAD_ROW_NUM (307) and the cursor unchanged when `rownum` is above
 * the table's row count. */
int FITS_table_move_to_row(FITS_ID fits, int rownum);

/* Describes column `column` of the handle's table as the row transfers see
 * it; any out pointer may be null.  Into `name` and `unit`, 71 bytes each
 * (FLEN_VALUE), its TTYPEn and TUNITn values, empty when the header has none.
 * In *datatype the code of the cell FITS_write_table and FITS_read_table take
 * a pointer to: TBYTE, TSHORT, TINT, TFLOAT or TDOUBLE for unsigned char*,
 * short*, int*, float*, double* (TDOUBLE also for a scaled column), TSTRING
 * for a text cell, TLOGICAL for a logical cell (a char*, as for text, holding
 * "T" or "F"), 0 for a column they take no pointer for.  In *repeat its
 * repeat count (the transfers exchange a cell's first element); in *width
 * CFITSIO's width of one element, in characters for text and logical cells:
 * a buffer of width + 1 bytes holds the cell.  -1 with NOT_TABLE (235) when
 * the handle has no table or its table is not the current HDU, BAD_COL_NUM
 * (302) for a column outside 1 to the table's column count. */
int FITS_get_column(FITS_ID fits, int column, char* name, char* unit, int* datatype, long* repeat,
                    int* width);

/* Stores in *column the number of the handle's table column named `name`,
 * compared as CFITSIO compares column names when told to ignore case: letters
 * of either case alike, trailing blanks aside.  `name` is a name, not a
 * template: '*', '?' and '#' stand for themselves.  -1 with *column untouched
 * and COL_NOT_FOUND (219) when no column has that name, COL_NOT_UNIQUE (237)
 * when more than one has, NOT_TABLE (235) as for FITS_get_column, or
 * NULL_INPUT_PTR (115) for a null `name`. */
int FITS_find_column(FITS_ID fits, const char* name, int* column);

/* ---- Row transfer ------------------------------------------------------- */
/* Cells.  FITS_write_table and FITS_read_table take one pointer per column,
 * in column order, of the type CFITSIO exchanges the column in:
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
 * empty string.  A null pointer where a cell is due ends the row with
 * NULL_INPUT_PTR (115), unless a cell before it failed with its own status.
 * Both calls fail with NOT_TABLE (235), nothing moved, when another HDU has
 * been made current since the table (a move, a refused image or table open, a
 * copy from this handle; open the table again to go on), and with BAD_ROW_NUM
 * (307), nothing moved, when the cursor stands at INT_MAX, the last row an
 * int can name.
 * Unread headers.  CFITSIO reads a new table's header at the first call that
 * transfers its rows (the raw ones too) or FITS_clear_tscale.  Until the
 * header reads, as before the caller has written it, each such call fails
 * with CFITSIO's status (UNKNOWN_REC (252) for a header not yet written;
 * NOT_POS_INT (209) when NAXIS2 or PCOUNT holds no integer) and moves
 * nothing, the row cursor included.  So does the table of a handle whose
 * next table or image open failed to create its HDU: CFITSIO read the
 * table's header again on the way, and it is read afresh until it reads.
 * Rows written and NAXIS2.  When the table is released (FITS_close_table,
 * FITS_close_file), copied or checksummed, the highest row FITS_write_table
 * wrote since the table was opened or created becomes its NAXIS2, or the row
 * count it had when opened if that is larger: in a writable file, while the
 * table is the current HDU (another HDU made current since keeps its own
 * NAXIS2).  There a NAXIS2 that holds no integer is rewritten so without row
 * writes too, since CFITSIO reads it as one when the HDU is left.  The table
 * stays open after a copy or a checksum.
 * Rows in blocks.  In a binary table whose every byte of a row comes from
 * unscaled cells of the column's own type (B I J E D L, A of its width),
 * FITS_write_table keeps consecutive rows in a block of the handle and hands
 * them to CFITSIO in one write: when the block is full, and before any other
 * call on a handle that shares the file (the next FITS_write_table of the
 * same handle aside), the release of the table and the close.  The file is the same as
 * one written cell by cell.  When that write fails, the call that made it
 * returns -1 with the write's status (WRITE_ERROR (106) on a full disk) and
 * a detail naming the table's HDU and the rows lost; the operations that
 * always return 1, and FITS_open_new_table, leave the status in the register
 * only; the close fails in any case.  FITS_read_table
 * reads runs of rows in one read and decodes such cells from them, as the
 * per-cell reads deliver them; any other call on the file drops the run. */

/* Writes the next row of the current table (the row cursor advances by one
 * and names it) from one pointer per column, as the note above says: char*
 * (a terminated string) for a string column, and for a logical column char*
 * whose first character 'F' writes false and any other true.  Columns that
 * take no argument are left unwritten.  With no table current nothing is
 * taken and the cursor still advances.  After a failed cell the cells before
 * it stay written and the cursor advanced. */
int FITS_write_table(FITS_ID fits, ...);

/* Reads the next row of the current table into one pointer per column, as
 * FITS_write_table takes them; a string column arrives as its text without
 * trailing blanks (a cell of blanks as the empty string), a logical column
 * as the text "T" or "F", each into a buffer the caller sizes for the
 * column's width and a terminator (2 bytes for a logical).  A null field of
 * an ASCII table (one that holds its TNULLn string) arrives as 0 in an
 * integer cell, NaN in a floating cell and the empty string in a text cell;
 * binary tables deliver the values they store.  After CFITSIO's failure the
 * text cell that failed and every later one of the row receive the last text
 * the row delivered, or the empty string, cut to the cell's width. */
int FITS_read_table(FITS_ID fits, ...);

/* Reads the first 8 bytes of the next row (the row cursor advances) of the
 * current HDU into `row`; a row is NAXIS1 bytes of a table, the whole data
 * of an image.  -1 with BAD_ROW_NUM (307) when the table's row count is
 * reached, BAD_ROW_WIDTH (241) when the rows are narrower than 8 bytes (a
 * table with NAXIS1 below 8 or not an integer, an image whose pixels take
 * fewer than 8 bytes; nothing read, the cursor unmoved), or an unread
 * header's status (see the note above). */
int FITS_read_row(FITS_ID fits, void* row);

/* Writes 8 bytes from `row` at the start of row 1 of the current HDU; the
 * row cursor is left alone and the write does not count for NAXIS2.  -1 with
 * BAD_ROW_WIDTH (241), nothing written, as for FITS_read_row, or an unread
 * header's status. */
int FITS_write_row(FITS_ID fits, void* row);

/* ---- HDU copying -------------------------------------------------------- */
/* The copies append to `to` and make the HDU copied current in `from`, and
 * the copy current in `to`: a table current in `to` before is no longer (its
 * row transfers fail with NOT_TABLE (235) until it is opened again), and
 * pixel transfers through `to` reach the copy.  The walk state of both
 * handles, and the image geometry and table each stores, stay as they were.
 * CFITSIO fits the copy to its place: a primary HDU copied behind another
 * HDU becomes an IMAGE extension, and an extension copied into an empty file
 * gets an empty primary HDU before it.  A header copied without its data
 * declares a data area all the same, which CFITSIO fills with zeros.  `from`
 * may be read-only.  A copy of a handle into itself, or between two handles
 * open on one file (by one name, a hard or a symbolic link), fails with
 * SAME_FILE (101), nothing moved or copied.  A copy that fails leaves `from`
 * at the HDU that was current, its table still open.  A table with rows
 * written gets its NAXIS2 recorded first (see Row transfer) when it is the
 * HDU copied and the current HDU of `from` or of another handle of its file:
 * the copy holds every row.  FITS_copy_hduno brings the checksum that
 * FITS_write_checksum wrote for the HDU it copies up to date first, so that
 * the copy carries a true one.  Data of negative size (a negative GCOUNT)
 * are refused with NEG_BYTES (306) before anything is copied. */

/* Copies the header (only) of the HDU of `from` whose EXTNAME is `extname`
 * (in any case) and EXTVER `extver` (0: any version) to the end of `to`.  The
 * header of a binary table with a heap is copied declaring none (PCOUNT = 0,
 * no THEAP): the copy's rows are zeros, which point at no array.  -1 with
 * BAD_HDU_NUM (301) and `to` unchanged when no HDU has that name and version
 * (the detail names them), NULL_INPUT_PTR (115) for a null `extname`,
 * nothing moved. */
int FITS_copy_hdu(FITS_ID from, const char* extname, int extver, FITS_ID to);

/* Copies the header (only) of HDU `number` (0: the primary) of `from` to the
 * end of `to`, a table's heap as for FITS_copy_hdu.  -1 with `to` unchanged
 * and END_OF_FILE (107) for a missing HDU ("the file ends before HDU n") or
 * BAD_HDU_NUM (301) for a negative number. */
int FITS_copy_header(FITS_ID from, int number, FITS_ID to);

/* Copies HDU `number` of `from`, header and data, to the end of `to`.  A
 * binary table whose heap starts after a gap (THEAP beyond its rows) is
 * copied with its heap packed right after the rows, without the THEAP card
 * and with PCOUNT the heap's size; its cells read back the same.  -1 as
 * FITS_copy_header, and with `to` unchanged: END_OF_FILE (107) also when the
 * HDU's data run past the end of the file (the detail says so), BAD_HEAP_PTR
 * (264) for a THEAP outside the table's data. */
int FITS_copy_hduno(FITS_ID from, int number, FITS_ID to);

/* ---- Checksums ---------------------------------------------------------- */
/* DATASUM and CHECKSUM of the current HDU, as CFITSIO writes and checks
 * them.  Both operations first record the rows of the handle's table in its
 * NAXIS2 (see Row transfer).  CFITSIO leaves a checksum as it is when the HDU
 * changes, so FITS_close_file brings each checksum FITS_write_checksum wrote
 * up to date (rewriting nothing where it still holds): what the handle
 * changed in that HDU after it (cards, rows, NAXIS2, pixels) is covered.
 * Until the close, a verification shows such a change as a wrong sum;
 * FITS_copy_hduno brings the checksum of the HDU it copies up to date first. */

/* Writes DATASUM and CHECKSUM for the current HDU.  A header whose mandatory
 * cards are not all written yet (SIMPLE or XTENSION to NAXISn, and to TFIELDS
 * for a table) is refused, unchanged, with the status CFITSIO's reading of it
 * gives, such as NO_SIMPLE (221) for an empty one or NO_NAXIS (223);
 * MEMORY_ALLOCATION (113), nothing written, when the handle cannot keep the
 * HDU for the close's update.  The scaling that a write,
 * FITS_read_USHORT_img_extension or FITS_clear_tscale set stays in force. */
int FITS_write_checksum(FITS_ID fits);

/* Verifies DATASUM into *data_ok and CHECKSUM (the whole HDU) into *hdu_ok
 * for the current HDU: 1 correct, 0 missing, -1 wrong.  -1 with both
 * untouched; NULL_INPUT_PTR (115) when either is null. */
int FITS_verify_checksum(FITS_ID fits, int* data_ok, int* hdu_ok);

#ifdef __cplusplus
}  // extern "C"

/* ---- Throwing variants -------------------------------------------------- */
/* Each calls the plain operation of its name with the same arguments and
 * returns 1 when it succeeds; otherwise it raises std::runtime_error whose
 * what() names the operation and carries the status text T.  The variants
 * marked "closes" close the file before raising (the register then holds the
 * close's status, and the handle is free when the close succeeded). */

/* "Error opening FITS file: \"<filename>\", error is: " T */
int FITS_open_file_ex(FITS_ID* ff, const char* filename, int rwmode);
/* "Error closing FITS file: " T */
int FITS_close_file_ex(FITS_ID ff);
/* "Error closing FITS table: " T */
int FITS_close_table_ex(FITS_ID ff);
/* Closes.  "FITS_write_keyword error: " T ", for keystring: " <keystring> */
int FITS_write_keyword_ex(FITS_ID ff, const char* keystring);
/* Closes.  "FITS_open_old_img error: " T */
int FITS_open_old_img_ex(FITS_ID ff, int extNum);
/* Closes.  "FITS_open_new_table error: " T */
int FITS_open_new_table_ex(FITS_ID ff, int nrows, int ncolumns, char (*tform)[25]);
/* Closes.  "FITS_open_old_table_ex error : " T */
int FITS_open_old_table_ex(FITS_ID ff, int groupNum, int* nrows, int* ncolumns);
/* "Error reading FITS bool keyword <name>:" T, and likewise int, float,
 * double and string. */
int FITS_read_bool_keyword_ex(FITS_ID ff, const char* name, int* value);
int FITS_read_int_keyword_ex(FITS_ID ff, const char* name, int* value);
int FITS_read_float_keyword_ex(FITS_ID ff, const char* name, float* value);
int FITS_read_double_keyword_ex(FITS_ID ff, const char* name, double* value);
int FITS_read_str_keyword_ex(FITS_ID ff, const char* keyname, char* keyvalue, const int& maxlen);
/* Closes.  Writes one row of a table of at most N columns of known type from
 * the N cell pointers; "FITS_write_table error: " T */
int FITS_write_table_1_ex(FITS_ID ff, void* a);
int FITS_write_table_2_ex(FITS_ID ff, void* a, void* b);
int FITS_write_table_3_ex(FITS_ID ff, void* a, void* b, void* c);
int FITS_write_table_4_ex(FITS_ID ff, void* a, void* b, void* c, void* d);
int FITS_write_table_5_ex(FITS_ID ff, void* a, void* b, void* c, void* d, void* e);
int FITS_write_table_6_ex(FITS_ID ff, void* a, void* b, void* c, void* d, void* e, void* f);
int FITS_write_table_7_ex(FITS_ID ff, void* a, void* b, void* c, void* d, void* e, void* f, void* g);
/* Closes.  Returns `retval` when it is 1; otherwise closes `ff` and raises
 * "FITS_write_table error: " T. */
int FITS_wt_return(const FITS_ID& ff, const int& retval);
/* "<operation> error: " T, then ": " and the detail (FITS_last_errdetail)
 * when there is one, as in "FITS_find_column error: named column not found:
 * no column of the table is named \"FLUX\"".  The file stays open.
 * FITS_verify_checksum_ex raises only when the verification cannot be made,
 * not for a wrong checksum. */
int FITS_get_num_hdus_ex(FITS_ID ff, int* count);
int FITS_get_hdu_type_ex(FITS_ID ff, int number, int* type);
int FITS_read_image_as_ex(FITS_ID ff, int datatype, void* image);
int FITS_get_column_ex(FITS_ID ff, int column, char* name, char* unit, int* datatype, long* repeat,
                       int* width);
int FITS_find_column_ex(FITS_ID ff, const char* name, int* column);
int FITS_write_checksum_ex(FITS_ID ff);
int FITS_verify_checksum_ex(FITS_ID ff, int* data_ok, int* hdu_ok);

#endif /* __cplusplus */

#endif /* FITS_PUBLIC_H */
