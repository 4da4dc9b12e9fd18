// Standard I/O wrappers returning result codes.
#include <isc/stdio.h>

#include <isc/errno2result.h>

#include <cerrno>
#include <unistd.h>

// Turns the outcome of C stdio calls into isc_result_t codes, translating errno when a call fails.
// Reads and writes clear the stream's sticky error and end-of-file flags first, so a result
// describes that call alone. Opening stores through fp only on success and otherwise leaves the
// caller's pointer as it was.
isc_result_t isc_stdio_open(const char* filename, const char* mode, FILE** fp) {
    FILE* f = fopen(filename, mode);
    if (f == nullptr) {
        return isc__errno2result(errno);
    }
    *fp = f;
    return ISC_R_SUCCESS;
}

isc_result_t isc_stdio_close(FILE* f) {
    return fclose(f) == 0 ? ISC_R_SUCCESS : isc__errno2result(errno);
}

isc_result_t isc_stdio_seek(FILE* f, long offset, int whence) {
    return fseek(f, offset, whence) == 0 ? ISC_R_SUCCESS : isc__errno2result(errno);
}

isc_result_t isc_stdio_read(void* ptr, size_t size, size_t nmemb, FILE* f, size_t* nret) {
    clearerr(f);
    size_t r = fread(ptr, size, nmemb, f);
    isc_result_t result = ISC_R_SUCCESS;
    // A short count can still carry data: asking for 10 items with 4 left gives ISC_R_EOF and
    // *nret = 4.
    if (r != nmemb) {
        result = feof(f) ? ISC_R_EOF : isc__errno2result(errno);
    }
    if (nret != nullptr) {
        *nret = r;
    }
    return result;
}

isc_result_t isc_stdio_write(const void* ptr, size_t size, size_t nmemb, FILE* f, size_t* nret) {
    clearerr(f);
    size_t r = fwrite(ptr, size, nmemb, f);
    isc_result_t result = ISC_R_SUCCESS;
    if (r != nmemb) {
        result = isc__errno2result(errno);
    }
    if (nret != nullptr) {
        *nret = r;
    }
    return result;
}

isc_result_t isc_stdio_flush(FILE* f) {
    return fflush(f) == 0 ? ISC_R_SUCCESS : isc__errno2result(errno);
}

isc_result_t isc_stdio_sync(FILE* f) {
    // Pipes and other descriptors that cannot be synced count as success. Data still in the stdio
    // buffer is not covered, so isc_stdio_flush has to come first.
    if (fsync(fileno(f)) == 0 || errno == EINVAL || errno == ENOTSUP) {
        return ISC_R_SUCCESS;
    }
    return isc__errno2result(errno);
}
