// User-interface services for a run without a display: message boxes written
// to standard error, questions asked on the terminal, and the termination
// signals watched without a toolkit. None of them opens a display or
// initialises the toolkit, so a program that uses only these runs over ssh,
// on a console and in a script.
#pragma once

#include <functional>
#include <string>

// How the questions of the message boxes are answered on a terminal.
enum class TerminalAnswers {
    Ask,  // asked on the terminal when standard input is one, else unanswered
    Yes,  // Yes to every question, without asking
};

// From now on every message box (AfxMessageBox) goes to standard error
// instead of a window: its text as it stands, each box's lines beneath the
// one before. A question (Yes and No) then waits for its answer:
// - with TerminalAnswers::Yes it is answered Yes, and the answer is written
//   after it;
// - when standard input is a terminal, it is asked there, with the box's
//   default ([Y/n], or [y/N] for a box whose default is No): an empty line
//   takes the default, the end of the input answers No as Escape does;
// - otherwise nobody can answer: one "pelmo: " line says which question
//   needed an answer, and it is answered No (see TerminalQuestionUnanswered).
// A termination signal that arrives while a question waits is handed to the
// function of SetQuestionSignalHandler.
void UseTerminalMessageBoxes(TerminalAnswers answers);

// True once a question was answered No because nobody could answer it.
bool TerminalQuestionUnanswered();

// What ended a dump, as the boxes said it since the last call: the first
// paragraph of the last failure box (OK with the error icon), "Unable to
// write to Destination Disk.", or of the last question answered Yes, which
// gives up what it asks about; empty when there was neither. `*question`
// tells which.
std::string TakeTerminalFailure(bool* question = nullptr);

// Watches SIGTERM, SIGINT and SIGHUP without a toolkit: a signal that
// arrives is recorded and makes EndSignalFd readable, and the program goes
// on until it takes the signal. A signal the program was started with
// ignored stays ignored.
void WatchEndSignalsWithoutToolkit();
// A descriptor that is readable once a watched signal has arrived.
int EndSignalFd();
// The number of the first watched signal that arrived and was not taken
// yet, or 0.
int TakeEndSignal();

// What a termination signal does while a question waits for its answer:
// the function is called with the signal's number and is expected not to
// return (it flushes and ends the process). Without one, the process ends
// with status 128 + the number.
void SetQuestionSignalHandler(std::function<void(int)> onSignal);

// True when standard error is a terminal, where a status line can be
// rewritten in place (platform::ShowStatusLine).
bool StandardErrorIsTerminal();
