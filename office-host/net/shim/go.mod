// Marks this folder as module-aware code for the GOPATH-mode build, so that imports with a
// major-version suffix (github.com/pion/webrtc/v3) resolve to Debian's unsuffixed folders.
module quelmar.example/office-host/net/shim

go 1.23
