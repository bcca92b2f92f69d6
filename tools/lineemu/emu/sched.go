package emu

import (
	"math"
	"sync"
	"sync/atomic"
	"syscall"
	"time"
)

// The scheduler releases every packet, segment and emulated ACK at its time.
// One goroutine owns a binary heap of events; senders push under a mutex.
//
// Go's timers wake up to about a millisecond late on Linux (the runtime
// sleeps in whole milliseconds when idle), which is the whole budget at
// 500 Mbit/s. So waits longer than coarseWait sleep on a Go timer until
// coarseMargin before the event, and the rest is a nanosleep, which
// blocks the scheduler's thread but wakes within ~0.1 ms. Under steady traffic
// events are a fraction of a millisecond apart, so the loop mostly
// nanosleeps; idle, it blocks on the timer and costs nothing.
const (
	coarseWait   = 2 * time.Millisecond
	coarseMargin = 1500 * time.Microsecond
	// fineSlice bounds one nanosleep, so an event pushed meanwhile that is
	// due sooner than the one slept for waits at most this long.
	fineSlice = 500 * time.Microsecond
	// releaseSlack releases events this close to due in the same pass.
	releaseSlack = 30 * time.Microsecond
)

type event struct {
	at  int64 // ns since the scheduler's start
	seq uint64
	fn  func()
}

type scheduler struct {
	start time.Time

	mu    sync.Mutex
	heap  []event
	seq   uint64
	until int64 // the time the loop sleeps until; pushes before it wake it

	wake chan struct{}
	stop chan struct{}
	done chan struct{}

	// How late events ran: the emulator's own accuracy, for the counters.
	events, lateOver1ms, lateMax atomic.Int64
}

func newScheduler() *scheduler {
	s := &scheduler{start: time.Now(), until: math.MaxInt64,
		wake: make(chan struct{}, 1), stop: make(chan struct{}), done: make(chan struct{})}
	go s.run()
	return s
}

// now is the emulator's clock: monotonic nanoseconds since start.
func (s *scheduler) now() int64 { return int64(time.Since(s.start)) }

// at runs fn on the scheduler goroutine at time t. fn must not block.
func (s *scheduler) at(t int64, fn func()) {
	s.mu.Lock()
	s.seq++
	s.push(event{at: t, seq: s.seq, fn: fn})
	wake := t < s.until
	if wake {
		s.until = t
	}
	s.mu.Unlock()
	if wake {
		select {
		case s.wake <- struct{}{}:
		default:
		}
	}
}

func (s *scheduler) close() {
	close(s.stop)
	<-s.done
}

func (s *scheduler) run() {
	defer close(s.done)
	timer := time.NewTimer(time.Hour)
	var batch []event
	for {
		s.mu.Lock()
		now := s.now()
		for len(s.heap) > 0 && s.heap[0].at <= now+int64(releaseSlack) {
			batch = append(batch, s.pop())
		}
		next := int64(math.MaxInt64)
		if len(s.heap) > 0 {
			next = s.heap[0].at
		}
		s.until = next
		if len(batch) > 0 {
			s.until = math.MinInt64 // busy: the loop looks again anyway
		}
		s.mu.Unlock()

		if len(batch) > 0 {
			s.noteLateness(now - batch[0].at)
			for i := range batch {
				batch[i].fn()
				batch[i].fn = nil
			}
			s.events.Add(int64(len(batch)))
			batch = batch[:0]
			continue
		}
		select {
		case <-s.stop:
			return
		default:
		}
		wait := time.Duration(next - now)
		if wait > coarseWait {
			timer.Reset(wait - coarseMargin)
			select {
			case <-timer.C:
			case <-s.wake:
				timer.Stop()
			case <-s.stop:
				return
			}
			continue
		}
		ts := syscall.NsecToTimespec(int64(min(wait, fineSlice)))
		_ = syscall.Nanosleep(&ts, nil)
	}
}

// noteLateness records how late a batch's first (most overdue) event ran.
func (s *scheduler) noteLateness(late int64) {
	if late > int64(time.Millisecond) {
		s.lateOver1ms.Add(1)
	}
	if late > s.lateMax.Load() {
		s.lateMax.Store(late)
	}
}

func (s *scheduler) less(i, j int) bool {
	a, b := &s.heap[i], &s.heap[j]
	return a.at < b.at || (a.at == b.at && a.seq < b.seq)
}

func (s *scheduler) push(e event) {
	s.heap = append(s.heap, e)
	i := len(s.heap) - 1
	for i > 0 {
		p := (i - 1) / 2
		if !s.less(i, p) {
			break
		}
		s.heap[i], s.heap[p] = s.heap[p], s.heap[i]
		i = p
	}
}

func (s *scheduler) pop() event {
	top := s.heap[0]
	last := len(s.heap) - 1
	s.heap[0] = s.heap[last]
	s.heap[last] = event{}
	s.heap = s.heap[:last]
	for i := 0; ; {
		l, r, m := 2*i+1, 2*i+2, i
		if l < last && s.less(l, m) {
			m = l
		}
		if r < last && s.less(r, m) {
			m = r
		}
		if m == i {
			break
		}
		s.heap[i], s.heap[m] = s.heap[m], s.heap[i]
		i = m
	}
	return top
}
