package main

// #include "cgo.h"
import "C"

import (
	"bytes"
	"context"
	"crypto/tls"
	"errors"
	"io"
	"net/http"
	"net/url"
	"time"
)

// Header bytes are the one part of a response the body limit does not cover: keep them small.
const maxResponseHeaderBytes = 64 << 10

// One transport for every request, so connections (and proxy tunnels) are reused. Redirects are
// not followed: a 3xx answer is returned like any other status, so the Authorization header, and
// passwords and codes in the body, never travel to an address the caller did not choose.
var httpClient = &http.Client{
	Transport:     newTransport(),
	CheckRedirect: func(*http.Request, []*http.Request) error { return http.ErrUseLastResponse },
}

func newTransport() *http.Transport {
	t := http.DefaultTransport.(*http.Transport).Clone()
	t.Proxy = http.ProxyFromEnvironment
	t.TLSClientConfig = &tls.Config{MinVersion: tls.VersionTLS12}
	t.ForceAttemptHTTP2 = true
	t.MaxResponseHeaderBytes = maxResponseHeaderBytes
	return t
}

var errResponseTooLarge = errors.New("response too large")

//export qvaHttpPost
func qvaHttpPost(curl *C.qvaCChar, cheaders *C.qvaCChar, body *C.qvaCChar, bodyLen C.size_t, timeoutMillis C.int64_t,
	maxResponseBytes C.size_t, response *C.qvaHttpResponse, errOut **C.char) C.int {
	if response != nil {
		response.status = 0
		toC(nil, &response.body)
	}
	status, data, st := httpPost(goString(curl), goString(cheaders), cView(body, bodyLen),
		time.Duration(timeoutMillis)*time.Millisecond, limitInt64(maxResponseBytes))
	if st.code == C.QVA_OK && response != nil {
		response.status = C.int(status)
		toC(data, &response.body)
	}
	return st.report(errOut)
}

func httpPost(rawURL, headerText string, body []byte, timeout time.Duration, limit int64) (int, []byte, status) {
	// Errors read like the Go client's own: Post "url": cause.
	wrapErr := func(err error) error {
		var ue *url.Error
		if errors.As(err, &ue) {
			return err
		}
		return &url.Error{Op: "Post", URL: rawURL, Err: err}
	}
	if timeout <= 0 {
		return 0, nil, failed(C.QVA_ERROR, wrapErr(errors.New("invalid time-out")))
	}
	headers, err := parseHeaders(headerText)
	if err != nil {
		return 0, nil, failed(C.QVA_ERROR, wrapErr(err))
	}
	ctx, cancel := context.WithTimeout(context.Background(), timeout)
	defer cancel()
	// The body is copied: the caller's memory is only lent for this call.
	req, err := http.NewRequestWithContext(ctx, http.MethodPost, rawURL, bytes.NewReader(bytes.Clone(body)))
	if err != nil {
		return 0, nil, failed(C.QVA_ERROR, wrapErr(err))
	}
	for _, h := range headers {
		if http.CanonicalHeaderKey(h[0]) == "Host" {
			req.Host = h[1]
			continue
		}
		req.Header.Add(h[0], h[1])
	}
	resp, err := httpClient.Do(req)
	if err != nil {
		return 0, nil, classify(wrapErr(err))
	}
	defer resp.Body.Close()
	if limit == 0 {
		return resp.StatusCode, nil, ok // the caller wants the status alone
	}
	if resp.ContentLength > limit {
		return 0, nil, failed(C.QVA_TOO_LARGE, wrapErr(errResponseTooLarge))
	}
	// A read that fails part-way keeps what it read: the answer's status and the text so far are
	// what the caller reports. Only the time-out stays an error, since the exchange as a whole failed.
	data, err := io.ReadAll(io.LimitReader(resp.Body, limit+1))
	if int64(len(data)) > limit {
		return 0, nil, failed(C.QVA_TOO_LARGE, wrapErr(errResponseTooLarge))
	}
	if err != nil && ctx.Err() != nil {
		return 0, nil, classify(wrapErr(err))
	}
	return resp.StatusCode, data, ok
}
