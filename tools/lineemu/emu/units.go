package emu

import (
	"fmt"
	"strconv"
	"strings"
	"time"
)

// ParseRate reads a rate in bits per second: a plain number, or one with a
// suffix kbit, mbit, gbit (powers of 1000, as line speeds are sold). "0"
// means no bottleneck.
func ParseRate(s string) (float64, error) {
	s = strings.ToLower(strings.TrimSpace(s))
	mult := 1.0
	for _, u := range []struct {
		suffix string
		mult   float64
	}{{"gbit", 1e9}, {"mbit", 1e6}, {"kbit", 1e3}, {"bit", 1}} {
		if strings.HasSuffix(s, u.suffix) {
			s, mult = strings.TrimSpace(strings.TrimSuffix(s, u.suffix)), u.mult
			break
		}
	}
	v, err := strconv.ParseFloat(s, 64)
	if err != nil || v < 0 {
		return 0, fmt.Errorf("bad rate %q (want e.g. 100mbit)", s)
	}
	return v * mult, nil
}

// ParseDuration is time.ParseDuration that also takes a bare "0".
func ParseDuration(s string) (time.Duration, error) {
	s = strings.TrimSpace(s)
	if s == "0" {
		return 0, nil
	}
	d, err := time.ParseDuration(s)
	if err != nil || d < 0 {
		return 0, fmt.Errorf("bad duration %q (want e.g. 25ms)", s)
	}
	return d, nil
}

// ParseQueue reads a queue depth: a time at the line's rate ("50ms") or a
// size ("64kB", "1MiB", "30000B", a bare number of bytes).
func ParseQueue(s string) (Queue, error) {
	s = strings.TrimSpace(s)
	if d, err := time.ParseDuration(s); err == nil && d >= 0 && !strings.HasSuffix(strings.ToLower(s), "b") {
		return Queue{Time: d}, nil
	}
	low := strings.ToLower(s)
	mult := int64(1)
	for _, u := range []struct {
		suffix string
		mult   int64
	}{{"kib", 1 << 10}, {"mib", 1 << 20}, {"kb", 1000}, {"mb", 1000 * 1000}, {"b", 1}} {
		if strings.HasSuffix(low, u.suffix) {
			low, mult = strings.TrimSpace(strings.TrimSuffix(low, u.suffix)), u.mult
			break
		}
	}
	v, err := strconv.ParseInt(low, 10, 64)
	if err != nil || v < 0 {
		return Queue{}, fmt.Errorf("bad queue depth %q (want e.g. 50ms or 64kB)", s)
	}
	return Queue{Bytes: v * mult}, nil
}

// Queue is a drop-tail queue's depth, either in bytes or in time at the
// line's rate. Zero in both means the default (see Direction.queueBytes).
type Queue struct {
	Bytes int64
	Time  time.Duration
}
