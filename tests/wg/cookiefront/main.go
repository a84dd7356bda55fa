// A stand-in for a WireGuard responder under load, in front of a real one (wireguard-go):
// it answers initiations that carry no valid mac2 with a cookie reply made by
// wireguard-go's own CookieChecker, and relays those that do, and everything after them, to
// and from the responder behind it. Optionally it corrupts its cookie replies and sends
// forged copies of the responder's answers ahead of (or instead of) the real ones, so an
// initiator's handling of both can be checked. Each event is one line on standard output.
//
// Built from Debian's packages only: GO111MODULE=off with GOPATH=/usr/share/gocode.
package main

import (
	"encoding/base64"
	"encoding/binary"
	"flag"
	"fmt"
	"log"
	"net"
	"os"
	"sync"

	"golang.zx2c4.com/wireguard/device"
)

const (
	typeInitiation  = 1
	typeResponse    = 2
	typeCookieReply = 3
	typeTransport   = 4
	initiationSize  = 148
	responseSize    = 92
)

var (
	listen         = flag.String("listen", "", "address the initiator sends to")
	upstream       = flag.String("upstream", "", "the real responder's address")
	responderKey   = flag.String("responder-public", "", "the responder's public key (base64)")
	initiatorKey   = flag.String("initiator-public", "", "the initiator's public key (base64), for forgeries")
	corruptCookies = flag.Int("corrupt-cookies", 0, "how many cookie replies to corrupt first")
	forge          = flag.Bool("forge", false, "send forged copies of each response before it")
	dropReal       = flag.Bool("drop-real", false, "relay no real response (forgeries only)")
)

var mu sync.Mutex

func event(format string, args ...interface{}) {
	mu.Lock()
	defer mu.Unlock()
	fmt.Fprintf(os.Stdout, format+"\n", args...)
}

func parseKey(s string) device.NoisePublicKey {
	var k device.NoisePublicKey
	b, err := base64.StdEncoding.DecodeString(s)
	if err != nil || len(b) != len(k) {
		log.Fatalf("bad key %q", s)
	}
	copy(k[:], b)
	return k
}

// The address bytes a cookie is bound to, as wireguard-go's standard bind forms them.
func srcBytes(a *net.UDPAddr) []byte {
	out := a.IP.To4()
	if out == nil {
		out = a.IP.To16()
	}
	out = append(append([]byte{}, out...), byte(a.Port&0xff), byte((a.Port>>8)&0xff))
	return out
}

func msgType(b []byte) uint32 {
	if len(b) < 4 {
		return 0
	}
	return binary.LittleEndian.Uint32(b)
}

func main() {
	flag.Parse()
	front, err := net.ListenUDP("udp", mustResolve(*listen))
	if err != nil {
		log.Fatal(err)
	}
	up, err := net.DialUDP("udp", nil, mustResolve(*upstream))
	if err != nil {
		log.Fatal(err)
	}
	var checker device.CookieChecker
	checker.Init(parseKey(*responderKey))
	var forger device.CookieGenerator
	if *initiatorKey != "" {
		forger.Init(parseKey(*initiatorKey))
	}

	var clientMu sync.Mutex
	var client *net.UDPAddr
	corrupted := 0

	// Responder to initiator.
	go func() {
		buf := make([]byte, 2048)
		for {
			n, err := up.Read(buf)
			if err != nil {
				log.Fatal(err)
			}
			msg := append([]byte{}, buf[:n]...)
			clientMu.Lock()
			to := client
			clientMu.Unlock()
			if to == nil {
				continue
			}
			if msgType(msg) == typeResponse && len(msg) == responseSize {
				if *forge {
					for _, f := range forgeries(msg, &forger) {
						front.WriteToUDP(f.msg, to)
						event("forged %s", f.name)
					}
				}
				if *dropReal {
					event("response dropped")
					continue
				}
				event("response relayed")
			} else {
				event("upstream type %d relayed", msgType(msg))
			}
			front.WriteToUDP(msg, to)
		}
	}()

	event("ready")
	buf := make([]byte, 2048)
	for {
		n, from, err := front.ReadFromUDP(buf)
		if err != nil {
			log.Fatal(err)
		}
		msg := append([]byte{}, buf[:n]...)
		clientMu.Lock()
		client = from
		clientMu.Unlock()
		if msgType(msg) != typeInitiation || len(msg) != initiationSize {
			if msgType(msg) == typeTransport {
				event("transport %d bytes relayed", len(msg))
			} else {
				event("initiator type %d relayed", msgType(msg))
			}
			up.Write(msg)
			continue
		}
		if !checker.CheckMAC1(msg) {
			event("initiation mac1=bad")
			continue
		}
		zero := true
		for _, b := range msg[initiationSize-16:] {
			if b != 0 {
				zero = false
			}
		}
		if checker.CheckMAC2(msg, srcBytes(from)) {
			event("initiation mac2=good relayed")
			up.Write(msg)
			continue
		}
		if zero {
			event("initiation mac2=none")
		} else {
			event("initiation mac2=bad")
		}
		sender := binary.LittleEndian.Uint32(msg[4:8])
		reply, err := checker.CreateReply(msg, sender, srcBytes(from))
		if err != nil {
			log.Fatal(err)
		}
		out := make([]byte, 64)
		binary.LittleEndian.PutUint32(out[0:], typeCookieReply)
		binary.LittleEndian.PutUint32(out[4:], reply.Receiver)
		copy(out[8:32], reply.Nonce[:])
		copy(out[32:64], reply.Cookie[:])
		if corrupted < *corruptCookies {
			corrupted++
			out[40] ^= 0x01
			event("cookie reply corrupted")
		} else {
			event("cookie reply sent")
		}
		front.WriteToUDP(out, from)
	}
}

type forgery struct {
	name string
	msg  []byte
}

// Copies of a real response that an initiator must not take: each with its macs recomputed
// where the forgery is meant to get past them.
func forgeries(real []byte, gen *device.CookieGenerator) []forgery {
	cp := func() []byte { return append([]byte{}, real...) }
	var out []forgery

	m := cp()
	binary.LittleEndian.PutUint32(m[8:], binary.LittleEndian.Uint32(m[8:])^0x5a5a5a5a)
	gen.AddMacs(m)
	out = append(out, forgery{"wrong-index", m})

	m = cp()
	m[44] ^= 0x80 // the tag over the empty payload
	gen.AddMacs(m)
	out = append(out, forgery{"bad-tag", m})

	m = cp()
	m[12] ^= 0x01 // the ephemeral key: another key schedule, so the tag fails
	gen.AddMacs(m)
	out = append(out, forgery{"bad-ephemeral", m})

	m = cp()
	m[60] ^= 0x01
	out = append(out, forgery{"bad-mac1", m})

	out = append(out, forgery{"truncated", cp()[:responseSize-1]})
	out = append(out, forgery{"oversized", append(cp(), 0)})

	m = cp()
	m[0] = typeTransport
	out = append(out, forgery{"wrong-type", m})

	m = cp()
	m[1] = 1 // a reserved byte set
	out = append(out, forgery{"reserved-set", m})
	return out
}

func mustResolve(s string) *net.UDPAddr {
	a, err := net.ResolveUDPAddr("udp", s)
	if err != nil {
		log.Fatal(err)
	}
	return a
}
