// A local TLS test server for the net layer's tests; never part of the program.
//
//	testserver makeca DIR               a throwaway CA for test runs: DIR/ca.pem, DIR/ca.key
//	testserver serve CADIR CONTROLPORT  listeners on 127.0.0.1, leaf certificates from that CA
//
// serve connects to 127.0.0.1:CONTROLPORT, writes one JSON line with its ports and then one per
// event it observes, and exits when that connection closes (or after maxLifetime).
package main

import (
	"bufio"
	"crypto"
	"crypto/ecdsa"
	"crypto/elliptic"
	"crypto/rand"
	"crypto/rsa"
	"crypto/tls"
	"crypto/x509"
	"crypto/x509/pkix"
	"encoding/base64"
	"encoding/json"
	"encoding/pem"
	"errors"
	"fmt"
	"io"
	"log"
	"math/big"
	"net"
	"net/http"
	"os"
	"path/filepath"
	"strconv"
	"strings"
	"sync"
	"syscall"
	"time"

	"github.com/gorilla/websocket"
)

// A server left behind by a crashed test still goes away.
const maxLifetime = 10 * time.Minute

func main() {
	var err error
	switch {
	case len(os.Args) == 3 && os.Args[1] == "makeca":
		err = makeCA(os.Args[2])
	case len(os.Args) == 4 && os.Args[1] == "serve":
		err = serve(os.Args[2], os.Args[3])
	default:
		err = errors.New("usage: testserver makeca DIR | serve CADIR CONTROLPORT")
	}
	if err != nil {
		fmt.Fprintln(os.Stderr, "testserver:", err)
		os.Exit(1)
	}
}

// --- certificates ---

func serial() *big.Int {
	n, _ := rand.Int(rand.Reader, new(big.Int).Lsh(big.NewInt(1), 120))
	return n
}

func newCA(name string, key crypto.Signer) (*x509.Certificate, error) {
	tmpl := &x509.Certificate{
		SerialNumber:          serial(),
		Subject:               pkix.Name{CommonName: name},
		NotBefore:             time.Now().Add(-time.Hour),
		NotAfter:              time.Now().Add(24 * time.Hour),
		IsCA:                  true,
		BasicConstraintsValid: true,
		KeyUsage:              x509.KeyUsageCertSign | x509.KeyUsageCRLSign,
	}
	der, err := x509.CreateCertificate(rand.Reader, tmpl, tmpl, key.Public(), key)
	if err != nil {
		return nil, err
	}
	return x509.ParseCertificate(der)
}

// caReuseMargin: a CA with less time left than this is replaced, so no run sees one expire.
const caReuseMargin = 4 * time.Hour

// makeCA leaves a usable CA in place: test runs that share a build tree (and its Wine prefix) must
// trust the same one, or one run's fresh CA would replace the other's mid-run. A lock serialises
// runs that start together.
func makeCA(dir string) error {
	if err := os.MkdirAll(dir, 0o700); err != nil {
		return err
	}
	lock, err := os.OpenFile(filepath.Join(dir, ".lock"), os.O_CREATE|os.O_RDWR, 0o600)
	if err != nil {
		return err
	}
	defer lock.Close()
	if err := syscall.Flock(int(lock.Fd()), syscall.LOCK_EX); err != nil {
		return err
	}
	if cert, key, err := loadCA(dir); err == nil && time.Until(cert.NotAfter) > caReuseMargin {
		if _, isRSA := key.(*rsa.PrivateKey); isRSA {
			return nil
		}
	}
	// RSA, because Wine 8 rejects an ECDSA signature whose r or s is shorter than the curve (one
	// in about 128): certificates this CA signs must verify under Wine every time.
	key, err := rsa.GenerateKey(rand.Reader, 2048)
	if err != nil {
		return err
	}
	cert, err := newCA(fmt.Sprintf("Quelmar net test CA %x", serial().Bytes()[:6]), key)
	if err != nil {
		return err
	}
	keyDER, err := x509.MarshalPKCS8PrivateKey(key)
	if err != nil {
		return err
	}
	// Written whole then renamed: parallel tests read these files.
	write := func(name, kind string, der []byte) error {
		tmp := filepath.Join(dir, name+".tmp")
		if err := os.WriteFile(tmp, pem.EncodeToMemory(&pem.Block{Type: kind, Bytes: der}), 0o600); err != nil {
			return err
		}
		return os.Rename(tmp, filepath.Join(dir, name))
	}
	if err := write("ca.key", "PRIVATE KEY", keyDER); err != nil {
		return err
	}
	return write("ca.pem", "CERTIFICATE", cert.Raw)
}

func loadCA(dir string) (*x509.Certificate, any, error) {
	certPEM, err := os.ReadFile(filepath.Join(dir, "ca.pem"))
	if err != nil {
		return nil, nil, err
	}
	keyPEM, err := os.ReadFile(filepath.Join(dir, "ca.key"))
	if err != nil {
		return nil, nil, err
	}
	cb, _ := pem.Decode(certPEM)
	kb, _ := pem.Decode(keyPEM)
	if cb == nil || kb == nil {
		return nil, nil, errors.New("bad CA files")
	}
	cert, err := x509.ParseCertificate(cb.Bytes)
	if err != nil {
		return nil, nil, err
	}
	key, err := x509.ParsePKCS8PrivateKey(kb.Bytes)
	return cert, key, err
}

func leaf(ca *x509.Certificate, caKey any, names []string, notBefore, notAfter time.Time) (tls.Certificate, error) {
	key, err := ecdsa.GenerateKey(elliptic.P256(), rand.Reader)
	if err != nil {
		return tls.Certificate{}, err
	}
	tmpl := &x509.Certificate{
		SerialNumber: serial(),
		Subject:      pkix.Name{CommonName: names[0]},
		DNSNames:     names,
		NotBefore:    notBefore,
		NotAfter:     notAfter,
		KeyUsage:     x509.KeyUsageDigitalSignature,
		ExtKeyUsage:  []x509.ExtKeyUsage{x509.ExtKeyUsageServerAuth},
	}
	if names[0] == "localhost" {
		tmpl.IPAddresses = []net.IP{net.IPv4(127, 0, 0, 1), net.IPv6loopback}
	}
	der, err := x509.CreateCertificate(rand.Reader, tmpl, ca, &key.PublicKey, caKey)
	if err != nil {
		return tls.Certificate{}, err
	}
	return tls.Certificate{Certificate: [][]byte{der}, PrivateKey: key}, nil
}

// --- the server ---

type server struct {
	mu     sync.Mutex
	events *json.Encoder
	ports  map[string]int
	held   []net.Conn
}

func (s *server) event(fields map[string]any) {
	s.mu.Lock()
	defer s.mu.Unlock()
	s.events.Encode(fields)
}

func listen() (net.Listener, int, error) {
	ln, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		return nil, 0, err
	}
	return ln, ln.Addr().(*net.TCPAddr).Port, nil
}

func serve(caDir, controlPort string) error {
	ca, caKey, err := loadCA(caDir)
	if err != nil {
		return err
	}
	now := time.Now()
	good, err := leaf(ca, caKey, []string{"localhost", "gateway.quelmar.test"}, now.Add(-time.Hour), now.Add(23*time.Hour))
	if err != nil {
		return err
	}
	wrongHost, err := leaf(ca, caKey, []string{"elsewhere.quelmar.test"}, now.Add(-time.Hour), now.Add(23*time.Hour))
	if err != nil {
		return err
	}
	expired, err := leaf(ca, caKey, []string{"localhost"}, now.Add(-48*time.Hour), now.Add(-24*time.Hour))
	if err != nil {
		return err
	}
	otherKey, err := ecdsa.GenerateKey(elliptic.P256(), rand.Reader)
	if err != nil {
		return err
	}
	otherCA, err := newCA("Quelmar net test untrusted CA", otherKey)
	if err != nil {
		return err
	}
	untrusted, err := leaf(otherCA, otherKey, []string{"localhost"}, now.Add(-time.Hour), now.Add(23*time.Hour))
	if err != nil {
		return err
	}

	control, err := net.Dial("tcp", "127.0.0.1:"+controlPort)
	if err != nil {
		return err
	}
	s := &server{events: json.NewEncoder(control), ports: map[string]int{}}
	go func() {
		io.Copy(io.Discard, control)
		os.Exit(0)
	}()
	time.AfterFunc(maxLifetime, func() { os.Exit(3) })

	handler := s.handler()
	for name, cert := range map[string]tls.Certificate{"tls": good, "wronghost": wrongHost, "expired": expired, "untrusted": untrusted} {
		ln, port, err := listen()
		if err != nil {
			return err
		}
		s.ports[name] = port
		// Refused handshakes are what several tests want: keep them out of the test's output.
		srv := &http.Server{Handler: handler, TLSConfig: &tls.Config{Certificates: []tls.Certificate{cert}},
			ErrorLog: log.New(io.Discard, "", 0), ReadHeaderTimeout: time.Minute}
		go srv.ServeTLS(ln, "", "")
	}
	// Plain HTTP that reports every request it gets: where a client must never send anything.
	plain, port, err := listen()
	if err != nil {
		return err
	}
	s.ports["plain"] = port
	go (&http.Server{ErrorLog: log.New(io.Discard, "", 0), ReadHeaderTimeout: time.Minute,
		Handler: http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
			s.event(map[string]any{"event": "plain-request", "path": r.URL.Path, "headers": r.Header})
		})}).Serve(plain)
	silent, port, err := listen()
	if err != nil {
		return err
	}
	s.ports["silent"] = port
	go s.hold(silent)
	proxy, port, err := listen()
	if err != nil {
		return err
	}
	s.ports["proxy"] = port
	go s.proxy(proxy)

	s.event(map[string]any{"ports": s.ports})
	select {}
}

// hold accepts connections and never says a word.
func (s *server) hold(ln net.Listener) {
	for {
		c, err := ln.Accept()
		if err != nil {
			return
		}
		s.mu.Lock()
		s.held = append(s.held, c)
		s.mu.Unlock()
	}
}

// proxy is a small HTTP CONNECT proxy that reaches this server's own listeners only, whatever
// host name it is asked for.
func (s *server) proxy(ln net.Listener) {
	for {
		c, err := ln.Accept()
		if err != nil {
			return
		}
		go s.tunnel(c)
	}
}

func (s *server) tunnel(c net.Conn) {
	defer c.Close()
	br := bufio.NewReader(c)
	req, err := http.ReadRequest(br)
	if err != nil {
		return
	}
	_, port, _ := net.SplitHostPort(req.Host)
	own := false
	for _, p := range s.ports {
		own = own || strconv.Itoa(p) == port
	}
	s.event(map[string]any{"event": "proxy-connect", "method": req.Method, "target": req.Host})
	if req.Method != http.MethodConnect || !own {
		io.WriteString(c, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
		return
	}
	up, err := net.Dial("tcp", "127.0.0.1:"+port)
	if err != nil {
		io.WriteString(c, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
		return
	}
	defer up.Close()
	io.WriteString(c, "HTTP/1.1 200 Connection established\r\n\r\n")
	done := make(chan struct{})
	go func() {
		io.Copy(up, br)
		up.(*net.TCPConn).CloseWrite()
		close(done)
	}()
	io.Copy(c, up)
	c.(*net.TCPConn).CloseWrite()
	<-done
}

func (s *server) handler() http.Handler {
	mux := http.NewServeMux()
	mux.HandleFunc("/echo", func(w http.ResponseWriter, r *http.Request) {
		body, _ := io.ReadAll(io.LimitReader(r.Body, 64<<20))
		code := 200
		if v, err := strconv.Atoi(r.URL.Query().Get("status")); err == nil {
			code = v
		}
		w.Header().Set("Content-Type", "application/json")
		w.WriteHeader(code)
		json.NewEncoder(w).Encode(map[string]any{
			"method": r.Method, "path": r.URL.Path, "host": r.Host, "headers": r.Header,
			"body": base64.StdEncoding.EncodeToString(body),
		})
	})
	mux.HandleFunc("/hang", func(w http.ResponseWriter, r *http.Request) {
		<-r.Context().Done()
	})
	mux.HandleFunc("/hang-body", func(w http.ResponseWriter, r *http.Request) {
		w.Header().Set("Content-Length", "100")
		w.WriteHeader(200)
		w.Write([]byte("0123456789"))
		w.(http.Flusher).Flush()
		<-r.Context().Done()
	})
	mux.HandleFunc("/bytes", func(w http.ResponseWriter, r *http.Request) {
		n, _ := strconv.ParseInt(r.URL.Query().Get("n"), 10, 64)
		endless := n < 0
		if endless {
			n = 1 << 30 // still bounded: the client gives up long before
		} else if r.URL.Query().Get("chunked") == "" {
			w.Header().Set("Content-Length", strconv.FormatInt(n, 10))
		}
		chunk := []byte(strings.Repeat("x", 32<<10))
		written := int64(0)
		for written < n {
			part := chunk
			if int64(len(part)) > n-written {
				part = part[:n-written]
			}
			if _, err := w.Write(part); err != nil {
				break
			}
			// Chunked answers need a flush to go out in pieces.
			w.(http.Flusher).Flush()
			written += int64(len(part))
		}
		if endless {
			// How much the client let through before it gave up.
			s.event(map[string]any{"event": "bytes-end", "written": written})
		}
	})
	mux.HandleFunc("/redirect", func(w http.ResponseWriter, r *http.Request) {
		io.Copy(io.Discard, io.LimitReader(r.Body, 1<<20))
		code, _ := strconv.Atoi(r.URL.Query().Get("status"))
		w.Header().Set("Location", r.URL.Query().Get("to"))
		w.WriteHeader(code)
		io.WriteString(w, "moved")
	})
	mux.HandleFunc("/cut-body", func(w http.ResponseWriter, r *http.Request) {
		// Promises 100 bytes, sends 10, then ends the connection: the client's read fails part-way.
		code, _ := strconv.Atoi(r.URL.Query().Get("status"))
		w.Header().Set("Content-Length", "100")
		w.WriteHeader(code)
		io.WriteString(w, "0123456789")
		w.(http.Flusher).Flush()
		panic(http.ErrAbortHandler)
	})
	mux.HandleFunc("/ws/", s.websocket)
	return mux
}

var upgrader = websocket.Upgrader{CheckOrigin: func(*http.Request) bool { return true }}

func (s *server) websocket(w http.ResponseWriter, r *http.Request) {
	switch r.URL.Path {
	case "/ws/deny":
		http.Error(w, "no entry", http.StatusUnauthorized)
		return
	case "/ws/stall":
		<-r.Context().Done()
		return
	}
	conn, err := upgrader.Upgrade(w, r, nil)
	if err != nil {
		return
	}
	defer conn.Close()
	conn.SetReadLimit(64 << 20)
	closeFrame := false
	defaultClose := conn.CloseHandler()
	conn.SetCloseHandler(func(code int, text string) error {
		closeFrame = true
		return defaultClose(code, text)
	})
	var end error
	switch r.URL.Path {
	case "/ws/echo":
		conn.WriteJSON(map[string]any{"path": r.URL.Path, "host": r.Host, "headers": r.Header})
		end = echoLoop(conn)
	case "/ws/ping":
		conn.SetPongHandler(func(data string) error {
			return conn.WriteMessage(websocket.TextMessage, []byte("pong:"+data))
		})
		conn.WriteControl(websocket.PingMessage, []byte("p-4711"), time.Now().Add(10*time.Second))
		end = readLoop(conn)
	case "/ws/watch":
		end = readLoop(conn)
	case "/ws/binary-first":
		conn.WriteMessage(websocket.BinaryMessage, []byte{0, 1, 2, 0xff})
		conn.WriteMessage(websocket.BinaryMessage, nil)
		conn.WriteMessage(websocket.TextMessage, []byte("after the binary ones"))
		end = readLoop(conn)
	case "/ws/deaf":
		// Never reads, so that a client's writes fill the buffers and block.
		time.Sleep(maxLifetime)
	case "/ws/count":
		end = countLoop(conn)
	case "/ws/bye":
		conn.WriteMessage(websocket.TextMessage, []byte("bye"))
		conn.WriteControl(websocket.CloseMessage, websocket.FormatCloseMessage(websocket.CloseNormalClosure, "done"),
			time.Now().Add(10*time.Second))
		end = readLoop(conn)
	default:
		return
	}
	code := 0
	var ce *websocket.CloseError
	if errors.As(end, &ce) {
		code = ce.Code
	}
	s.event(map[string]any{"event": "ws-end", "path": r.URL.Path, "closeFrame": closeFrame, "code": code,
		"error": fmt.Sprint(end)})
}

func readLoop(conn *websocket.Conn) error {
	for {
		if _, _, err := conn.ReadMessage(); err != nil {
			return err
		}
	}
}

func echoLoop(conn *websocket.Conn) error {
	for {
		kind, data, err := conn.ReadMessage()
		if err != nil {
			return err
		}
		if err := conn.WriteMessage(kind, data); err != nil {
			return err
		}
	}
}

// countLoop checks messages "WRITER:SEQ:LEN:PAYLOAD" (PAYLOAD is LEN copies of one letter that
// WRITER and SEQ choose, SEQ counts up from 0 for each writer) and answers "done" with a tally.
func countLoop(conn *websocket.Conn) error {
	next := map[int]int{}
	good, bad := 0, 0
	for {
		_, data, err := conn.ReadMessage()
		if err != nil {
			return err
		}
		if string(data) == "done" {
			if err := conn.WriteMessage(websocket.TextMessage, []byte(fmt.Sprintf("good=%d bad=%d", good, bad))); err != nil {
				return err
			}
			continue
		}
		if checkCounted(string(data), next) {
			good++
		} else {
			bad++
		}
	}
}

func checkCounted(msg string, next map[int]int) bool {
	f := strings.SplitN(msg, ":", 4)
	if len(f) != 4 {
		return false
	}
	writer, e1 := strconv.Atoi(f[0])
	seq, e2 := strconv.Atoi(f[1])
	n, e3 := strconv.Atoi(f[2])
	if e1 != nil || e2 != nil || e3 != nil || seq != next[writer] || len(f[3]) != n {
		return false
	}
	next[writer]++
	letter := string(rune('a' + (writer*7+seq)%26))
	return f[3] == strings.Repeat(letter, n)
}
