"""The library's texts through korrin.on_text: delivery, lifetime, safe replacement."""
import gc
import sys
import threading
import time

import pytest

import korrin
from korrin._native import lib

from conftest import SCENARIO


@pytest.fixture(autouse=True)
def no_handler_afterwards():
    yield
    korrin.on_text(None)


def say_quit():
    # Without a session KRN_Quit_S only delivers its text, on the calling thread.
    lib.KRN_Quit_S()


def quit_texts_only(handler):
    # A receive thread of an earlier test's session may still be saying
    # goodbye; these tests watch the texts they cause themselves.
    return lambda text: handler(text) if text == "KRN_Quit_S" else None


@pytest.mark.korrin(scenario=str(SCENARIO))
def test_texts_arrive_exactly_as_the_library_gives_them_from_its_own_thread_too(korrin_devicesim):
    texts = []
    korrin.on_text(lambda text: texts.append((text, threading.get_ident())))
    gc.collect()  # the lambda has no other owner than the module
    session = korrin.Session(korrin_devicesim.address)
    korrin_devicesim.stop()  # the next exchanges fail: texts from the receive thread
    deadline = time.monotonic() + 5
    while not any(t.startswith("send failed") for t, _ in texts) and time.monotonic() < deadline:
        time.sleep(0.01)
    session.close()
    while "receive thread Quit!" not in [t for t, _ in texts] and time.monotonic() < deadline:
        time.sleep(0.01)
    main = threading.get_ident()
    assert ("KRN_Quit_S", main) in texts
    sent = [(t, thread) for t, thread in texts if t.startswith("send failed with error: ")]
    assert sent and all(t.endswith(", skip this transmit\n") and thread != main for t, thread in sent)
    assert any(t == "receive thread Quit!" and thread != main for t, thread in texts)


def test_none_stops_the_texts():
    texts = []
    korrin.on_text(quit_texts_only(texts.append))
    say_quit()
    korrin.on_text(None)
    say_quit()
    assert texts == ["KRN_Quit_S"]


def test_a_replacement_waits_for_the_replaced_handler_still_running_on_another_thread():
    entered, release = threading.Event(), threading.Event()
    old_calls, new_calls = [], []

    def slow(text):
        old_calls.append(text)
        entered.set()
        release.wait(10)
        old_calls.append("left")

    korrin.on_text(quit_texts_only(slow))
    speaker = threading.Thread(target=say_quit)
    speaker.start()
    assert entered.wait(10)
    replaced = threading.Event()
    replacer = threading.Thread(target=lambda: (korrin.on_text(quit_texts_only(new_calls.append)), replaced.set()))
    replacer.start()
    # While the old handler runs, the replacement does not return.
    assert not replaced.wait(0.3)
    release.set()
    assert replaced.wait(10)
    # Once it has returned, the old handler has left and the new one takes over.
    assert old_calls == ["KRN_Quit_S", "left"]
    say_quit()
    assert new_calls == ["KRN_Quit_S"] and old_calls == ["KRN_Quit_S", "left"]
    speaker.join(10)
    replacer.join(10)


def test_a_handler_may_replace_itself_without_waiting_for_itself():
    seen = []

    def first(text):
        seen.append(("first", text))
        korrin.on_text(quit_texts_only(lambda t: seen.append(("second", t))))

    korrin.on_text(quit_texts_only(first))
    done = threading.Thread(target=say_quit)
    done.start()
    done.join(10)
    assert not done.is_alive()
    say_quit()
    assert seen == [("first", "KRN_Quit_S"), ("second", "KRN_Quit_S")]


def test_two_threads_that_each_replace_the_handler_from_inside_it_do_not_wait_for_each_other():
    both_inside = threading.Barrier(2, timeout=10)
    after = []

    def replacing(text):
        both_inside.wait()
        korrin.on_text(quit_texts_only(after.append))

    korrin.on_text(quit_texts_only(replacing))
    speakers = [threading.Thread(target=say_quit) for _ in range(2)]
    for speaker in speakers:
        speaker.start()
    for speaker in speakers:
        speaker.join(10)
    assert not any(speaker.is_alive() for speaker in speakers)
    say_quit()
    assert after == ["KRN_Quit_S"]


def test_an_exception_in_a_handler_is_reported_and_does_not_stop_later_texts(monkeypatch):
    calls, reported = [], []
    monkeypatch.setattr(sys, "unraisablehook", lambda report: reported.append(report.exc_value))

    def failing(text):
        calls.append(text)
        raise ValueError("handler fault")

    korrin.on_text(quit_texts_only(failing))
    say_quit()
    say_quit()
    assert calls == ["KRN_Quit_S", "KRN_Quit_S"]
    assert [str(e) for e in reported] == ["handler fault", "handler fault"]


def test_only_callables_are_taken():
    with pytest.raises(TypeError):
        korrin.on_text("print")
