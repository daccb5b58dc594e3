// The platform's REST client on libcurl: GET and PUT with a whole-exchange
// time-out and a capped reply, transport failures answered as code -1.
#include <platform/rest.h>

#include <curl/curl.h>

#include <memory>
#include <new>

namespace vornal {

namespace {

size_t guardarCuerpo(char* datos, size_t tam, size_t n, void* destino) {
    std::string* cuerpo = static_cast<std::string*>(destino);
    // A reply past the cap (one sent without a length, or longer than it
    // said) ends the transfer: the call fails rather than grow without end.
    if (tam * n > REST_REPLY_LIMIT - cuerpo->size()) return 0;
    try {
        cuerpo->append(datos, tam * n);
    } catch (...) {
        return 0;  // curl ends the transfer with a write error
    }
    return tam * n;
}

// One request; put is null for a GET.
Response peticion(const std::string& base, const std::string& uri, const std::string* put, int timeout) noexcept {
    Response respuesta;
    try {
        std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
        if (!curl) return respuesta;
        std::unique_ptr<curl_slist, void (*)(curl_slist*)> cabeceras(nullptr, curl_slist_free_all);
        const std::string url = base + uri;
        std::string cuerpo;
        CURL* c = curl.get();
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, guardarCuerpo);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &cuerpo);
        curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(REST_REPLY_LIMIT));
        if (timeout > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT, long(timeout));
        if (put != nullptr) {
            curl_slist* lista = curl_slist_append(nullptr, "Content-Type: application/json");
            if (lista == nullptr) return respuesta;
            cabeceras.reset(lista);
            curl_easy_setopt(c, CURLOPT_HTTPHEADER, lista);
            curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "PUT");
            curl_easy_setopt(c, CURLOPT_POSTFIELDS, put->data());
            curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(put->size()));
        }
        if (curl_easy_perform(c) != CURLE_OK) return respuesta;
        long codigo = -1;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &codigo);
        respuesta.code = static_cast<int32_t>(codigo);
        respuesta.body = std::move(cuerpo);
    } catch (...) {
        respuesta = Response();
    }
    return respuesta;
}

}  // namespace

Response getRestClient(const std::string& base, const std::string& uri, int timeout) {
    return peticion(base, uri, nullptr, timeout);
}

Response putRestClient(const std::string& base, const std::string& uri, const std::string& body, int timeout) {
    return peticion(base, uri, &body, timeout);
}

}  // namespace vornal
