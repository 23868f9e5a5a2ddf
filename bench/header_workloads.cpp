// header_workloads.cpp: header_cards, a header of many cards appended with
// FITS_write_keyword, walked with FITS_read_first_keyword and
// FITS_read_next_keyword, and deleted with FITS_delete_keywords.  The raw
// side makes the CFITSIO calls the library makes for each.

#include <fitsio.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "bench.h"
#include "fits_public.h"

namespace bench {
namespace {

constexpr int CARD_SIZE = FLEN_CARD;  // 80 characters and the terminator

// The cards of a primary header: the three mandatory ones, then keywords of
// every value type and commentary cards in turn, each padded to 80 columns
// as a header walk delivers them.
class CardSet {
public:
    explicit CardSet(int count) : count_(count), text_(static_cast<size_t>(count) * CARD_SIZE) {
        for (int k = 0; k < count; ++k) {
            char* c = &text_[static_cast<size_t>(k) * CARD_SIZE];
            switch (k < 3 ? k - 3 : k % 5) {
            case -3: std::snprintf(c, CARD_SIZE, "SIMPLE  =                    T / conforms to FITS"); break;
            case -2: std::snprintf(c, CARD_SIZE, "BITPIX  =                    8 / bits per data value"); break;
            case -1: std::snprintf(c, CARD_SIZE, "NAXIS   =                    0 / no data array"); break;
            case 0: std::snprintf(c, CARD_SIZE, "I%07d= %20d / an integer value", k, 37 * k - 5000); break;
            case 1: std::snprintf(c, CARD_SIZE, "R%07d= %20.12E / a real value", k, k * 1.000123e-3); break;
            case 2: std::snprintf(c, CARD_SIZE, "S%07d= 'text of card %07d' / a string value", k, k); break;
            case 3: std::snprintf(c, CARD_SIZE, "L%07d= %20s / a logical value", k, k % 2 ? "T" : "F"); break;
            default: std::snprintf(c, CARD_SIZE, "COMMENT   commentary card %d of the benchmark header", k); break;
            }
            size_t len = std::strlen(c);
            std::memset(c + len, ' ', CARD_SIZE - 1 - len);
            c[CARD_SIZE - 1] = '\0';
        }
    }
    int count() const { return count_; }
    const char* card(int k) const { return &text_[static_cast<size_t>(k) * CARD_SIZE]; }

private:
    int count_;
    std::vector<char> text_;
};

// The same text once trailing blanks are ignored.
bool same_card(const char* a, const char* b) {
    size_t la = std::strlen(a), lb = std::strlen(b);
    while (la > 0 && a[la - 1] == ' ') --la;
    while (lb > 0 && b[lb - 1] == ' ') --lb;
    return la == lb && std::memcmp(a, b, la) == 0;
}

// ---- One header, appended, walked and deleted ------------------------------------

// Buffers for every card of a walk, the END and the empty string after it.
class Walked {
public:
    explicit Walked(int count) : slots_(count + 2), text_(static_cast<size_t>(slots_) * CARD_SIZE) {}
    char* card(int k) { return &text_[static_cast<size_t>(k) * CARD_SIZE]; }
    int slots() const { return slots_; }
    int delivered = 0;  // cards before the END
    int deleted = 0;

private:
    int slots_;
    std::vector<char> text_;
};

// A header emptied to its last card does not close: the passes that delete
// write the mandatory cards back, as a caller who rewrites a header does.
constexpr int MANDATORY_CARDS = 3;

bool library_cards(FITS_ID id, const CardSet& cards, int count) {
    for (int k = 0; k < count; ++k)
        if (FITS_write_keyword(id, cards.card(k)) != 1) return library_failure("FITS_write_keyword");
    return true;
}

// A caller's walk: the first card, then the next ones up to the empty string
// that follows END; a failed read also delivers the empty string, and leaves
// its status.
bool library_walk(FITS_ID id, Walked& out) {
    int k = 0;
    if (FITS_read_first_keyword(id, out.card(k)) != 1) return library_failure("FITS_read_first_keyword");
    while (out.card(k)[0] != '\0' && k + 1 < out.slots()) FITS_read_next_keyword(id, out.card(++k));
    if (FITS_err() != 0) return library_failure("FITS_read_next_keyword");
    out.delivered = k - 1;  // the END before the empty string is no card
    return true;
}

bool library_delete(FITS_ID id, Walked& out) {
    return FITS_delete_keywords(id, &out.deleted) == 1 || library_failure("FITS_delete_keywords");
}

bool library_delete_only(const char* path, const CardSet& cards, Walked& out) {
    FITS_ID id;
    if (FITS_open_file(&id, path, 1) != 1) return library_failure("FITS_open_file");
    bool ok = library_delete(id, out) && library_cards(id, cards, MANDATORY_CARDS);
    if (FITS_close_file(id) != 1 && ok) return library_failure("FITS_close_file");
    return ok;
}

// The three sessions of header_cards: the header appended to a new file, walked in the
// file opened for reading, and deleted in the file opened for writing.
bool library_header(const char* path, const CardSet& cards, Walked& out) {
    FITS_ID id;
    if (FITS_open_file(&id, path, 2) != 1) return library_failure("FITS_open_file");
    bool ok = library_cards(id, cards, cards.count());
    if (FITS_close_file(id) != 1 && ok) return library_failure("FITS_close_file");
    if (!ok) return false;

    if (FITS_open_file(&id, path, 0) != 1) return library_failure("FITS_open_file");
    ok = library_walk(id, out);
    if (FITS_close_file(id) != 1 && ok) return library_failure("FITS_close_file");
    return ok && library_delete_only(path, cards, out);
}

// The walk's calls: record 1, then for each later record the header space
// and the record, and the header space once more where the walk gives END.
void raw_walk(fitsfile* f, Walked& out, int* status) {
    fits_read_record(f, 1, out.card(0), status);
    int k = 1;
    for (; k < out.slots(); ++k) {
        int nkeys = 0;
        fits_get_hdrspace(f, &nkeys, nullptr, status);
        if (k + 1 > nkeys) break;
        fits_read_record(f, k + 1, out.card(k), status);
    }
    out.delivered = k;
}

// The delete's calls: the header space, every record from the last to the
// first, and one more delete, whose KEY_OUT_BOUNDS says the header is empty.
void raw_delete(fitsfile* f, Walked& out, int* status) {
    int nkeys = 0;
    out.deleted = 0;
    fits_get_hdrspace(f, &nkeys, nullptr, status);
    for (int k = nkeys; k >= 1 && *status == 0; --k) {
        fits_delete_record(f, k, status);
        if (*status == 0) ++out.deleted;
    }
    fits_delete_record(f, 1, status);
    if (*status == KEY_OUT_BOUNDS) *status = 0;
}

bool raw_done(fitsfile* f, int status, const char* what) {
    int close_status = 0;
    if (f != nullptr) fits_close_file(f, &close_status);
    if (status == 0) status = close_status;
    return status == 0 || raw_failure(what, status);
}

bool raw_delete_only(const char* path, const CardSet& cards, Walked& out) {
    fitsfile* f = nullptr;
    int status = 0;
    fits_open_file(&f, path, READWRITE, &status);
    raw_delete(f, out, &status);
    for (int k = 0; k < MANDATORY_CARDS; ++k) fits_write_record(f, cards.card(k), &status);
    return raw_done(f, status, "delete");
}

bool raw_header(const char* path, const CardSet& cards, Walked& out) {
    fitsfile* f = nullptr;
    int status = 0;
    fits_create_file(&f, (std::string("!") + path).c_str(), &status);
    for (int k = 0; k < cards.count(); ++k) fits_write_record(f, cards.card(k), &status);
    if (!raw_done(f, status, "append")) return false;

    f = nullptr;
    fits_open_file(&f, path, READONLY, &status);
    raw_walk(f, out, &status);
    if (!raw_done(f, status, "walk")) return false;
    return raw_delete_only(path, cards, out);
}

// The input of a delete: the whole header, written with raw CFITSIO.
void raw_append(const char* path, const CardSet& cards) {
    fitsfile* f = nullptr;
    int status = 0;
    fits_create_file(&f, (std::string("!") + path).c_str(), &status);
    for (int k = 0; k < cards.count(); ++k) fits_write_record(f, cards.card(k), &status);
    raw_done(f, status, "append");
}

bool check_walk(Walked& w, const CardSet& cards) {
    if (w.delivered != cards.count())
        return fail("the walk delivered " + std::to_string(w.delivered) + " cards of " +
                    std::to_string(cards.count()));
    for (int k = 0; k < cards.count(); ++k)
        if (!same_card(w.card(k), cards.card(k)))
            return fail("card " + std::to_string(k + 1) + " walked as \"" + std::string(w.card(k)) + "\"");
    return true;
}

bool check_deleted(const Walked& w, const CardSet& cards) {
    return w.deleted == cards.count() ||
           fail("deleted " + std::to_string(w.deleted) + " cards of " + std::to_string(cards.count()));
}

void add_delete(std::vector<Workload>& list, const std::shared_ptr<CardSet>& cards, const std::string& name) {
    auto out = std::make_shared<Walked>(0);
    std::string n = std::to_string(cards->count());
    list.push_back({name, "header delete alone, " + n + " cards", static_cast<double>(cards->count()),
                    "cards", true, name,
                    // Each pass deletes from a freshly written header.
                    [cards, out, name](Side s) {
                        out->deleted = 0;
                        raw_append(output_path(name, s).c_str(), *cards);
                    },
                    [cards, out, name](Side s) {
                        std::string path = output_path(name, s);
                        return s == Side::library ? library_delete_only(path.c_str(), *cards, *out)
                                                  : raw_delete_only(path.c_str(), *cards, *out);
                    },
                    [cards, out](Side) { return check_deleted(*out, *cards); }});
}

}  // namespace

void add_header_workloads(std::vector<Workload>& list, const Sizes& sizes) {
    auto cards = std::make_shared<CardSet>(sizes.cards);
    auto out = std::make_shared<Walked>(sizes.cards);
    std::string n = std::to_string(sizes.cards);
    list.push_back({"header_cards", "header, " + n + " cards: append, walk, delete",
                    static_cast<double>(sizes.cards), "cards", true, "header_cards",
                    [out](Side) { out->delivered = out->deleted = 0; },
                    [cards, out](Side s) {
                        std::string path = output_path("header_cards", s);
                        return s == Side::library ? library_header(path.c_str(), *cards, *out)
                                                  : raw_header(path.c_str(), *cards, *out);
                    },
                    [cards, out](Side) { return check_walk(*out, *cards) && check_deleted(*out, *cards); }});
    add_delete(list, cards, "header_cards_delete");
    add_delete(list, std::make_shared<CardSet>(sizes.many_cards), "header_cards_delete_many");
}

// The floor of the header workloads: the file they leave written with plain
// write; of header_cards, whose walk reads the header back, astropy too.
void add_header_peers(const Sizes&) {
    for (const char* name : {"header_cards", "header_cards_delete", "header_cards_delete_many"})
        add_peer(name, write_floor("floor", output_path(name, Side::raw),
                                   scratch_path(std::string(name) + "-floor.fits"), 1, {1}, false));
    if (astropy_available())
        add_peer("header_cards", astropy_peer("header_cards", scratch_path("header_cards-astropy.fits")));
}

}  // namespace bench
