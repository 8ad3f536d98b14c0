<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="pl_PL">
<context>
    <name>translation</name>
    <message>
        <source>Update</source>
        <translation>Aktualizuj</translation>
    </message>
    <message>
        <source>Update</source>
        <comment>program update</comment>
        <translation>Aktualizuj</translation>
    </message>
    <message>
        <source>Update</source>
        <comment>nc</comment>
        <translation>Aktualizuj</translation>
    </message>
    <message>
        <source>Detected symlinks to qt library. Aborting updater!</source>
        <translation>Wykryto dowiązania symboliczne do biblioteki Qt. Aktualizacja przerwana!</translation>
    </message>
    <message>
        <source>No updates available.</source>
        <translation>Brak nowych aktualizacji.</translation>
    </message>
    <message>
        <source>Check updates</source>
        <translation>Sprawdź aktualizacje</translation>
    </message>
    <message>
        <source>Couldn't connect to update server. Check your internet connection.</source>
        <translation>Nie można nawiązać połączenia z serwerem aktualizacji. Sprawdź swoje połączenie internetowe.</translation>
    </message>
    <message>
        <source>An error occurred while communicating with the update server. Check your internet connection.</source>
        <translation>Wystąpił błąd podczas komunikacji z serwerem aktualizacji. Sprawdź swoje połączenie internetowe.</translation>
    </message>
    <message>
        <source>Cannot run update!</source>
        <translation>Nie można przeprowadzić aktualizacji!</translation>
    </message>
    <message>
        <source>Unable to open update archive</source>
        <translation>Nie udało się otworzyć archiwum aktualizacji</translation>
    </message>
    <message>
        <source>Cannot create file %1 (%2)</source>
        <translation>Nie można utworzyć pliku %1 (%2)</translation>
    </message>
    <message>
        <source>Cannot extract update file (%1)!</source>
        <translation>Nie można rozpakować pliku aktualizacji (%1)!</translation>
    </message>
    <message>
        <source>Cannot read file from archive!</source>
        <translation>Nie można odczytać pliku z archiwum!</translation>
    </message>
    <message>
        <source>Wrong project!</source>
        <translation>Nieprawidłowy projekt!</translation>
    </message>
    <message>
        <source>Wrong name!</source>
        <translation>Nieprawidłowa nazwa!</translation>
    </message>
    <message>
        <source>Wrong type!</source>
        <translation>Nieprawidłowy typ!</translation>
    </message>
    <message>
        <source>Cannot copy file %1 to %2!</source>
        <translation>Nie można skopiować pliku %1 do %2!</translation>
    </message>
    <message>
        <source>Installing package %1:</source>
        <translation>Zainstalowano pakiet %1:</translation>
    </message>
    <message>
        <source>Failed installing package </source>
        <translation>Błąd podczas instalowania pakietu </translation>
    </message>
    <message>
        <source>Rollback update</source>
        <translation>Cofanie aktualizacji</translation>
    </message>
    <message>
        <source>An error occurred while rolling back update progress. Software may not work properly. Try reinstalling whole application</source>
        <translation>Wystąpił błąd podczas cofania procesu aktualizacji. Oprogramowanie może nie działać poprawnie. Pobierz najnowszą wersję komunikatora ze strony https://velk.example/ i zainstaluj ją ręcznie.</translation>
    </message>
    <message>
        <source>Show changelog</source>
        <translation>Pokaż listę zmian</translation>
    </message>
    <message>
        <source>Hide changelog</source>
        <translation>Ukryj listę zmian</translation>
    </message>
    <message>
        <source>Installation failed</source>
        <translation>Aktualizacja nie powiodła się</translation>
    </message>
    <message>
        <source>Please reinstall application with package from official web page</source>
        <translation>Pobierz komunikator ze strony https://velk.example/ i zainstaluj go ponownie.</translation>
    </message>
    <message>
        <source>View details</source>
        <comment>nc</comment>
        <translation>Pokaż szczegóły</translation>
    </message>
    <message>
        <source>Hide details</source>
        <comment>nc</comment>
        <translation>Ukryj szczegóły</translation>
    </message>
    <message>
        <source>%1, %2/s</source>
        <comment>nc</comment>
        <translation>%1, %2/s</translation>
    </message>
    <message>
        <source>Cannot install package %1: unknown package type &quot;%2&quot;!</source>
        <comment>nc</comment>
        <translation>Nie można zainstalować pakietu %1: nieznany typ pakietu &quot;%2&quot;!</translation>
    </message>
    <message>
        <source>Cannot remove file %1!</source>
        <comment>nc</comment>
        <translation>Nie można usunąć pliku %1!</translation>
    </message>
    <message>
        <source>Invalid package name &quot;%1&quot;!</source>
        <comment>nc</comment>
        <translation>Nieprawidłowa nazwa pakietu &quot;%1&quot;!</translation>
    </message>
    <message>
        <source>The link %1 leads outside the working directory</source>
        <comment>nc</comment>
        <translation>Odnośnik %1 prowadzi poza katalog roboczy</translation>
    </message>
    <message>
        <source>The link %1 names no package file</source>
        <comment>nc</comment>
        <translation>Odnośnik %1 nie wskazuje pliku pakietu</translation>
    </message>
    <message>
        <source>The package %1 cannot be downloaded from %2: %3</source>
        <comment>nc</comment>
        <translation>Nie można pobrać pakietu %1 z %2: %3</translation>
    </message>
    <message>
        <source>The package %1 cannot be downloaded: %2</source>
        <comment>nc</comment>
        <translation>Nie można pobrać pakietu %1: %2</translation>
    </message>
    <message>
        <source>The package %1 cannot be downloaded: its link &quot;%2&quot; is not an http or https address.</source>
        <comment>nc</comment>
        <translation>Nie można pobrać pakietu %1: jego odnośnik &quot;%2&quot; nie jest adresem http ani https.</translation>
    </message>
    <message>
        <source>The package %1 cannot be downloaded: its link &quot;%2&quot; would be stored in the same file as the link &quot;%3&quot;.</source>
        <comment>nc</comment>
        <translation>Nie można pobrać pakietu %1: jego odnośnik &quot;%2&quot; zostałby zapisany w tym samym pliku co odnośnik &quot;%3&quot;.</translation>
    </message>
    <message>
        <source>The package %1 cannot be downloaded: the server answered %2 for %3.</source>
        <comment>nc</comment>
        <translation>Nie można pobrać pakietu %1: serwer odpowiedział %2 dla %3.</translation>
    </message>
    <message>
        <source>The package %1 cannot be saved in %2: %3</source>
        <comment>nc</comment>
        <translation>Nie można zapisać pakietu %1 w %2: %3</translation>
    </message>
    <message>
        <source>The package %1 cannot be saved: the directory %2 cannot be created.</source>
        <comment>nc</comment>
        <translation>Nie można zapisać pakietu %1: nie można utworzyć katalogu %2.</translation>
    </message>
    <message>
        <source>The packages cannot be downloaded: no working directory could be created in %1.</source>
        <comment>nc</comment>
        <translation>Nie można pobrać pakietów: nie udało się utworzyć katalogu roboczego w %1.</translation>
    </message>
    <message>
        <source>nothing arrived for %1 seconds</source>
        <comment>nc</comment>
        <translation>nic nie dotarło przez %1 s</translation>
    </message>
    <message>
        <source>The fix script %1 could not be started: %2</source>
        <comment>nc</comment>
        <translation>Nie można uruchomić skryptu naprawczego %1: %2</translation>
    </message>
    <message>
        <source>The fix script %1 did not end within %2 seconds and was stopped.</source>
        <comment>nc</comment>
        <translation>Skrypt naprawczy %1 nie zakończył się w ciągu %2 s i został zatrzymany.</translation>
    </message>
    <message>
        <source>line %1 is not a minisign public key</source>
        <comment>nc</comment>
        <translation>wiersz %1 nie jest kluczem publicznym minisign</translation>
    </message>
    <message>
        <source>it holds no public key</source>
        <comment>nc</comment>
        <translation>nie zawiera żadnego klucza publicznego</translation>
    </message>
    <message>
        <source>a minisign signature has four lines</source>
        <comment>nc</comment>
        <translation>podpis minisign ma cztery wiersze</translation>
    </message>
    <message>
        <source>the first line is not an untrusted comment</source>
        <comment>nc</comment>
        <translation>pierwszy wiersz nie jest komentarzem niezaufanym</translation>
    </message>
    <message>
        <source>the second line is not a minisign signature</source>
        <comment>nc</comment>
        <translation>drugi wiersz nie jest podpisem minisign</translation>
    </message>
    <message>
        <source>the signature algorithm is unknown</source>
        <comment>nc</comment>
        <translation>algorytm podpisu jest nieznany</translation>
    </message>
    <message>
        <source>the third line is not a trusted comment</source>
        <comment>nc</comment>
        <translation>trzeci wiersz nie jest komentarzem zaufanym</translation>
    </message>
    <message>
        <source>the fourth line is not a global signature</source>
        <comment>nc</comment>
        <translation>czwarty wiersz nie jest podpisem globalnym</translation>
    </message>
    <message>
        <source>Package %1 was signed for version %2, not %3</source>
        <comment>nc</comment>
        <translation>Pakiet %1 został podpisany dla wersji %2, a nie %3</translation>
    </message>
    <message>
        <source>Package %1 was signed for the component %2, not %3</source>
        <comment>nc</comment>
        <translation>Pakiet %1 został podpisany dla komponentu %2, a nie %3</translation>
    </message>
    <message>
        <source>Package %1 was signed with the trusted comment &quot;%2&quot;, not &quot;%3&quot;</source>
        <comment>nc</comment>
        <translation>Pakiet %1 został podpisany z komentarzem zaufanym &quot;%2&quot;, a nie &quot;%3&quot;</translation>
    </message>
    <message>
        <source>The signature of package %1 cannot be read: %2</source>
        <comment>nc</comment>
        <translation>Nie można odczytać podpisu pakietu %1: %2</translation>
    </message>
    <message>
        <source>Package %1 is not signed by the publisher: it was signed with the unknown key %2</source>
        <comment>nc</comment>
        <translation>Pakiet %1 nie jest podpisany przez wydawcę: podpisano go nieznanym kluczem %2</translation>
    </message>
    <message>
        <source>Package %1 is not what the publisher signed: its content does not match the signature</source>
        <comment>nc</comment>
        <translation>Pakiet %1 nie jest tym, co podpisał wydawca: jego zawartość nie zgadza się z podpisem</translation>
    </message>
    <message>
        <source>The signature of package %1 is not valid: its trusted comment was altered</source>
        <comment>nc</comment>
        <translation>Podpis pakietu %1 jest nieważny: jego komentarz zaufany został zmieniony</translation>
    </message>
    <message>
        <source>Package %1 could not be read to check its signature</source>
        <comment>nc</comment>
        <translation>Nie udało się odczytać pakietu %1, aby sprawdzić jego podpis</translation>
    </message>
    <message>
        <source>Package %1 is refused: its version %2 is older than the installed version %3</source>
        <comment>nc</comment>
        <translation>Pakiet %1 został odrzucony: jego wersja %2 jest starsza niż zainstalowana wersja %3</translation>
    </message>
    <message>
        <source>Package %1 is refused: its version %2 cannot be compared with the installed version %3</source>
        <comment>nc</comment>
        <translation>Pakiet %1 został odrzucony: jego wersji %2 nie da się porównać z zainstalowaną wersją %3</translation>
    </message>
    <message>
        <source>Package %1 cannot be verified: its name, type or version holds the marker of another field of the signed comment</source>
        <comment>nc</comment>
        <translation>Nie można zweryfikować pakietu %1: jego nazwa, typ lub wersja zawiera znacznik innego pola podpisanego komentarza</translation>
    </message>
    <message>
        <source>Packages are not verified: there is no publisher key file %1</source>
        <comment>nc</comment>
        <translation>Pakiety nie są weryfikowane: brak pliku klucza wydawcy %1</translation>
    </message>
    <message>
        <source>The publisher key file %1 cannot be read: %2</source>
        <comment>nc</comment>
        <translation>Nie można odczytać pliku klucza wydawcy %1: %2</translation>
    </message>
    <message>
        <source>it is larger than %1 bytes</source>
        <comment>nc</comment>
        <translation>jest większy niż %1 bajtów</translation>
    </message>
    <message>
        <source>The publisher key file %1 is not valid: %2</source>
        <comment>nc</comment>
        <translation>Plik klucza wydawcy %1 jest nieprawidłowy: %2</translation>
    </message>
    <message>
        <source>Package %1 is not signed by the publisher: the server answered %2 for %3</source>
        <comment>nc</comment>
        <translation>Pakiet %1 nie jest podpisany przez wydawcę: serwer odpowiedział %2 dla %3</translation>
    </message>
    <message>
        <source>The signature of package %1 cannot be read: %2 is larger than %3 bytes</source>
        <comment>nc</comment>
        <translation>Nie można odczytać podpisu pakietu %1: %2 jest większy niż %3 bajtów</translation>
    </message>
    <message>
        <source>The signature of package %1 cannot be downloaded from %2: %3</source>
        <comment>nc</comment>
        <translation>Nie można pobrać podpisu pakietu %1 z %2: %3</translation>
    </message>
    <message>
        <source>Checks for updates of the Velk client, downloads and installs them.

  -q                   quiet: download at once, say nothing when there is
                       nothing to update or the check fails
  -headless            no window: messages and progress on standard error
  -server HOST[:PORT]  ask this update server instead of the built-in one
  -root DIR            the client installation directory for &quot;app&quot; packages
  -h, --help           print this help and exit
  --version            print the version and exit</source>
        <comment>nc</comment>
        <translation>Sprawdza, czy są aktualizacje klienta Velk, pobiera je i instaluje.

  -q                   tryb cichy: pobiera od razu, nic nie mówi, gdy nie ma
                       nic do aktualizacji lub sprawdzenie się nie powiodło
  -headless            bez okien: komunikaty i postęp na standardowym wyjściu błędów
  -server HOST[:PORT]  pyta ten serwer aktualizacji zamiast wbudowanego
  -root DIR            katalog instalacji klienta dla pakietów „app”
  -h, --help           wyświetla tę pomoc i kończy działanie
  --version            wyświetla wersję i kończy działanie</translation>
    </message>
    <message>
        <source>An error occurred while installing updates</source>
        <translation>Wystąpił błąd podczas instalowania aktualizacji</translation>
    </message>
    <message>
        <source>The update was undone and the client is unchanged.</source>
        <comment>nc</comment>
        <translation>Aktualizacja została wycofana, a komunikator pozostał bez zmian.</translation>
    </message>
    <message>
        <source>Changes in version %1</source>
        <comment>nc</comment>
        <translation>Zmiany w wersji %1</translation>
    </message>
    <message>
        <source>%1, installed %2</source>
        <comment>nc</comment>
        <translation>%1, zainstalowana wersja %2</translation>
    </message>
    <message>
        <source>%1, not installed yet</source>
        <comment>nc</comment>
        <translation>%1, jeszcze niezainstalowany</translation>
    </message>
    <message>
        <source>Download size: %1 instead of %2</source>
        <comment>nc</comment>
        <translation>Do pobrania: %1 zamiast %2</translation>
    </message>
    <message>
        <source>Download size: %1</source>
        <comment>nc</comment>
        <translation>Do pobrania: %1</translation>
    </message>
    <message>
        <source>Download size: about %1</source>
        <comment>nc</comment>
        <translation>Do pobrania: około %1</translation>
    </message>
    <message>
        <source>Download size: not known</source>
        <comment>nc</comment>
        <translation>Do pobrania: nie wiadomo, ile</translation>
    </message>
    <message>
        <source>Download size: being worked out…</source>
        <comment>nc</comment>
        <translation>Do pobrania: trwa obliczanie…</translation>
    </message>
    <message>
        <source>%1 to download instead of %2</source>
        <comment>nc</comment>
        <translation>do pobrania %1 zamiast %2</translation>
    </message>
    <message>
        <source>%1 to download</source>
        <comment>nc</comment>
        <translation>do pobrania %1</translation>
    </message>
    <message>
        <source>%1 downloaded instead of %2</source>
        <comment>nc</comment>
        <translation>pobrano %1 zamiast %2</translation>
    </message>
    <message>
        <source>%1 s</source>
        <comment>nc</comment>
        <translation>%1 s</translation>
    </message>
    <message>
        <source>%1 min</source>
        <comment>nc</comment>
        <translation>%1 min</translation>
    </message>
    <message>
        <source>%1 h %2 min</source>
        <comment>nc</comment>
        <translation>%1 h %2 min</translation>
    </message>
    <message>
        <source>%1 of %2</source>
        <comment>nc</comment>
        <translation>%1 z %2</translation>
    </message>
    <message>
        <source>%1 of %2, %3/s, %4 left</source>
        <comment>nc</comment>
        <translation>%1 z %2, %3/s, pozostało %4</translation>
    </message>
    <message>
        <source>%1 (package %2 of %3)</source>
        <comment>nc</comment>
        <translation>%1 (pakiet %2 z %3)</translation>
    </message>
    <message>
        <source>%1 (removed)</source>
        <comment>a file that the update removed</comment>
        <translation>%1 (usunięty)</translation>
    </message>
    <message>
        <source>Cannot write %1 (%2)</source>
        <comment>nc</comment>
        <translation>Nie można zapisać %1 (%2)</translation>
    </message>
    <message>
        <source>The backups and the journal of the update are kept in %1. Not restored: %2</source>
        <comment>nc</comment>
        <translation>Kopie zapasowe i dziennik aktualizacji zostały zachowane w %1. Nie przywrócono: %2</translation>
    </message>
    <message>
        <source>%1 is a symbolic link that leads out of %2</source>
        <comment>nc</comment>
        <translation>%1 jest dowiązaniem symbolicznym prowadzącym poza %2</translation>
    </message>
    <message>
        <source>%1 leads out of %2</source>
        <comment>nc</comment>
        <translation>%1 prowadzi poza %2</translation>
    </message>
    <message>
        <source>Cannot open directory %1 (%2)</source>
        <comment>nc</comment>
        <translation>Nie można otworzyć katalogu %1 (%2)</translation>
    </message>
    <message>
        <source>%1 is not a directory</source>
        <comment>nc</comment>
        <translation>%1 nie jest katalogiem</translation>
    </message>
    <message>
        <source>%1 disappeared during the installation</source>
        <comment>nc</comment>
        <translation>%1 zniknął w trakcie instalacji</translation>
    </message>
    <message>
        <source>%1 is a directory</source>
        <comment>nc</comment>
        <translation>%1 jest katalogiem</translation>
    </message>
    <message>
        <source>Cannot back up %1 in %2 (%3)</source>
        <comment>nc</comment>
        <translation>Nie można utworzyć kopii zapasowej %1 w %2 (%3)</translation>
    </message>
    <message>
        <source>Cannot put %1 in place (%2)</source>
        <comment>nc</comment>
        <translation>Nie można umieścić %1 na miejscu (%2)</translation>
    </message>
    <message>
        <source>Cannot create directory %1 (%2)</source>
        <comment>nc</comment>
        <translation>Nie można utworzyć katalogu %1 (%2)</translation>
    </message>
    <message>
        <source>Cannot remove file %1 (%2)</source>
        <comment>nc</comment>
        <translation>Nie można usunąć pliku %1 (%2)</translation>
    </message>
    <message>
        <source>Cannot read %1 (%2)</source>
        <comment>nc</comment>
        <translation>Nie można odczytać %1 (%2)</translation>
    </message>
    <message>
        <source>Cannot restore %1 (%2)</source>
        <comment>nc</comment>
        <translation>Nie można przywrócić %1 (%2)</translation>
    </message>
    <message>
        <source>The backup %1 of %2 is missing</source>
        <comment>nc</comment>
        <translation>Brakuje kopii zapasowej %1 pliku %2</translation>
    </message>
    <message>
        <source>%1 is damaged</source>
        <comment>nc</comment>
        <translation>%1 jest uszkodzony</translation>
    </message>
    <message>
        <source>An interrupted update could not be undone: %1. Its journal and backups are kept in %2.</source>
        <comment>nc</comment>
        <translation>Nie udało się cofnąć przerwanej aktualizacji: %1. Jej dziennik i kopie zapasowe zostały zachowane w %2.</translation>
    </message>
    <message>
        <source>it is cut short</source>
        <comment>nc</comment>
        <translation>jest niekompletny</translation>
    </message>
    <message>
        <source>line %1: %2</source>
        <comment>nc</comment>
        <translation>wiersz %1: %2</translation>
    </message>
    <message>
        <source>line %1: a file entry has no name</source>
        <comment>nc</comment>
        <translation>wiersz %1: wpis pliku nie ma nazwy</translation>
    </message>
    <message>
        <source>line %1: the file name &quot;%2&quot; holds a control or bidirectional character</source>
        <comment>nc</comment>
        <translation>wiersz %1: nazwa pliku „%2” zawiera znak sterujący lub znak sterujący kierunkiem tekstu</translation>
    </message>
    <message>
        <source>line %1: unknown action &quot;%2&quot; for file %3</source>
        <comment>nc</comment>
        <translation>wiersz %1: nieznana operacja „%2” dla pliku %3</translation>
    </message>
    <message>
        <source>Cannot lock %1 (%2)</source>
        <comment>nc</comment>
        <translation>Nie można zablokować %1 (%2)</translation>
    </message>
    <message>
        <source>Another update of Velk is running.</source>
        <comment>nc</comment>
        <translation>Trwa już inna aktualizacja komunikatora Velk.</translation>
    </message>
    <message>
        <source>An interrupted update of Velk was found and undone.</source>
        <comment>nc</comment>
        <translation>Znaleziono przerwaną aktualizację komunikatora Velk i cofnięto ją.</translation>
    </message>
    <message>
        <source>The updater was started without -root, which names the client installation that package %1 belongs in.</source>
        <comment>nc</comment>
        <translation>Program aktualizujący uruchomiono bez -root, który wskazuje instalację komunikatora, do której należy pakiet %1.</translation>
    </message>
    <message>
        <source>%1 (given with -root) holds no client installation: there is no program velk in it.</source>
        <comment>nc</comment>
        <translation>%1 (podany przez -root) nie zawiera instalacji komunikatora: brak w nim programu velk.</translation>
    </message>
    <message>
        <source>The plug-in package %1 cannot be installed: the home directory (HOME) is not set to an absolute path.</source>
        <comment>nc</comment>
        <translation>Nie można zainstalować pakietu wtyczki %1: katalog domowy (HOME) nie jest ustawiony na ścieżkę bezwzględną.</translation>
    </message>
    <message>
        <source>The manifest %1 is missing from package %2</source>
        <comment>nc</comment>
        <translation>W pakiecie %2 brakuje manifestu %1</translation>
    </message>
    <message>
        <source>Package %1 holds no manifest: neither %2 nor %3 is in it</source>
        <comment>nc</comment>
        <translation>Pakiet %1 nie zawiera manifestu: nie ma w nim ani %2, ani %3</translation>
    </message>
    <message>
        <source>The manifest of package %1 cannot be read: %2</source>
        <comment>nc</comment>
        <translation>Nie można odczytać manifestu pakietu %1: %2</translation>
    </message>
    <message>
        <source>The manifest of package %1 cannot be used: %2</source>
        <comment>nc</comment>
        <translation>Nie można użyć manifestu pakietu %1: %2</translation>
    </message>
    <message>
        <source>%1 lies in the directory that the updater keeps for itself</source>
        <comment>nc</comment>
        <translation>%1 leży w katalogu zastrzeżonym dla programu aktualizującego</translation>
    </message>
    <message>
        <source>%1 is missing from package %2</source>
        <comment>nc</comment>
        <translation>W pakiecie %2 brakuje pliku %1</translation>
    </message>
    <message>
        <source>%1 changed after the update was prepared from it; the update has to be prepared again</source>
        <comment>nc</comment>
        <translation>Plik %1 zmienił się po tym, jak przygotowano z niego aktualizację; aktualizację trzeba przygotować ponownie</translation>
    </message>
    <message>
        <source>An interrupted update could not be undone here: its journal lies in the client installation, which the updater was not given with -root. Its backups are kept in %1.</source>
        <comment>nc</comment>
        <translation>Nie można tu cofnąć przerwanej aktualizacji: jej dziennik znajduje się w instalacji komunikatora, której nie podano programowi aktualizującemu przez -root. Jej kopie zapasowe zostały zachowane w %1.</translation>
    </message>
    <message>
        <source>Checking for updates…</source>
        <comment>nc</comment>
        <translation>Sprawdzanie aktualizacji…</translation>
    </message>
    <message>
        <source>Couldn't connect to update server %1 within %2 seconds. Check your internet connection.</source>
        <comment>nc</comment>
        <translation>Nie można nawiązać połączenia z serwerem aktualizacji %1 w ciągu %2 s. Sprawdź swoje połączenie internetowe.</translation>
    </message>
    <message>
        <source>The update check needs the client program %1, which is missing.</source>
        <comment>nc</comment>
        <translation>Do sprawdzenia aktualizacji potrzebny jest program klienta %1, którego brakuje.</translation>
    </message>
    <message>
        <source>The client program %1 could not be started: %2</source>
        <comment>nc</comment>
        <translation>Nie można uruchomić programu klienta %1: %2</translation>
    </message>
    <message>
        <source>The client program %1 failed: %2</source>
        <comment>nc</comment>
        <translation>Program klienta %1 zawiódł: %2</translation>
    </message>
    <message>
        <source>it printed no update query within %1 seconds</source>
        <comment>nc</comment>
        <translation>w ciągu %1 s nie wypisał zapytania o aktualizacje</translation>
    </message>
    <message>
        <source>it crashed</source>
        <comment>nc</comment>
        <translation>uległ awarii</translation>
    </message>
    <message>
        <source>it ended with the exit status %1</source>
        <comment>nc</comment>
        <translation>zakończył się z kodem wyjścia %1</translation>
    </message>
    <message>
        <source>An error occurred while communicating with the update server. Check your internet connection.</source>
        <comment>nc</comment>
        <translation>Wystąpił błąd podczas komunikacji z serwerem aktualizacji. Sprawdź swoje połączenie internetowe.</translation>
    </message>
    <message>
        <source>Couldn't connect to update server %1 through the proxy %2: %3</source>
        <comment>nc</comment>
        <translation>Nie można nawiązać połączenia z serwerem aktualizacji %1 przez serwer pośredniczący %2: %3</translation>
    </message>
    <message>
        <source>The update server %1 refused the connection. Please try again later.</source>
        <comment>nc</comment>
        <translation>Serwer aktualizacji %1 odrzucił połączenie. Spróbuj ponownie później.</translation>
    </message>
    <message>
        <source>Couldn't connect to update server: the name %1 could not be resolved. Check your internet connection.</source>
        <comment>nc</comment>
        <translation>Nie można nawiązać połączenia z serwerem aktualizacji: nie udało się ustalić adresu %1. Sprawdź swoje połączenie internetowe.</translation>
    </message>
    <message>
        <source>The update server %1 accepted the connection but did not answer within %2 seconds. Please try again later.</source>
        <comment>nc</comment>
        <translation>Serwer aktualizacji %1 przyjął połączenie, ale nie odpowiedział w ciągu %2 s. Spróbuj ponownie później.</translation>
    </message>
    <message>
        <source>The proxy setting %1 is not a proxy address.</source>
        <comment>nc</comment>
        <translation>Ustawienie %1 nie zawiera adresu serwera pośredniczącego.</translation>
    </message>
    <message>
        <source>The proxy setting %1 cannot be used: it names a %2:// proxy, and only %3 proxies are supported.</source>
        <comment>nc</comment>
        <translation>Nie można użyć ustawienia %1: wskazuje serwer pośredniczący %2://, a obsługiwane są tylko serwery pośredniczące %3.</translation>
    </message>
    <message>
        <source>The proxy setting %1 cannot be used: its user name or password holds a control character.</source>
        <comment>nc</comment>
        <translation>Nie można użyć ustawienia %1: nazwa użytkownika lub hasło zawiera znak sterujący.</translation>
    </message>
    <message>
        <source>The package %1 cannot be downloaded through the proxy %2: %3</source>
        <comment>nc</comment>
        <translation>Nie można pobrać pakietu %1 przez serwer pośredniczący %2: %3</translation>
    </message>
    <message>
        <source>The download was tried %1 times.</source>
        <comment>nc</comment>
        <translation>Liczba prób pobrania: %1.</translation>
    </message>
    <message>
        <source>the transfer was slower than %1 per second for %2 seconds</source>
        <comment>nc</comment>
        <translation>przesyłanie było wolniejsze niż %1 na sekundę przez %2 s</translation>
    </message>
    <message>
        <source>The package %1 cannot be downloaded: at %2 it is larger than the largest package accepted (%3).</source>
        <comment>nc</comment>
        <translation>Nie można pobrać pakietu %1: ma %2, czyli więcej niż największy dopuszczalny pakiet (%3).</translation>
    </message>
    <message>
        <source>The package %1 cannot be saved in %2: it needs %3, but only %4 are free there.</source>
        <comment>nc</comment>
        <translation>Nie można zapisać pakietu %1 w %2: potrzeba %3, a wolne jest tylko %4.</translation>
    </message>
    <message>
        <source>The package %1 cannot be downloaded: the server sent the part &quot;%2&quot; where the rest from byte %3 was asked for.</source>
        <comment>nc</comment>
        <translation>Nie można pobrać pakietu %1: serwer wysłał część &quot;%2&quot;, choć poproszono o resztę od bajtu %3.</translation>
    </message>
    <message>
        <source>Connection lost, resuming…</source>
        <comment>nc</comment>
        <translation>Utracono połączenie, wznawianie…</translation>
    </message>
    <message>
        <source>Try again</source>
        <comment>nc</comment>
        <translation>Spróbuj ponownie</translation>
    </message>
    <message>
        <source>The update archive holds more than %1 files!</source>
        <comment>nc</comment>
        <translation>Archiwum aktualizacji zawiera więcej niż %1 plików!</translation>
    </message>
    <message>
        <source>The update archive unpacks to more than %1!</source>
        <comment>nc</comment>
        <translation>Archiwum aktualizacji po rozpakowaniu zajmuje więcej niż %1!</translation>
    </message>
    <message>
        <source>Not enough free space in %1 to unpack the update (%2 needed, %3 free)!</source>
        <comment>nc</comment>
        <translation>Za mało wolnego miejsca w %1, aby rozpakować aktualizację (potrzeba %2, wolne %3)!</translation>
    </message>
    <message>
        <source>Cannot read file %1 from archive (%2)!</source>
        <comment>nc</comment>
        <translation>Nie można odczytać pliku %1 z archiwum (%2)!</translation>
    </message>
    <message>
        <source>the entry shares its data with another entry</source>
        <comment>nc</comment>
        <translation>pozycja współdzieli dane z inną pozycją</translation>
    </message>
    <message>
        <source>its local header is missing or damaged</source>
        <comment>nc</comment>
        <translation>brak jej nagłówka lokalnego lub jest on uszkodzony</translation>
    </message>
    <message>
        <source>it is packed by method %1, which is not supported here</source>
        <comment>nc</comment>
        <translation>jest spakowana metodą %1, która nie jest tu obsługiwana</translation>
    </message>
    <message>
        <source>it is encrypted, which is not supported here</source>
        <comment>nc</comment>
        <translation>jest zaszyfrowana, co nie jest tu obsługiwane</translation>
    </message>
    <message>
        <source>the archive ends early</source>
        <comment>nc</comment>
        <translation>archiwum kończy się przedwcześnie</translation>
    </message>
    <message>
        <source>it unpacks to more than its declared size</source>
        <comment>nc</comment>
        <translation>po rozpakowaniu jest większy niż zadeklarowany rozmiar</translation>
    </message>
    <message>
        <source>it unpacks to less than its declared size</source>
        <comment>nc</comment>
        <translation>po rozpakowaniu jest mniejszy niż zadeklarowany rozmiar</translation>
    </message>
    <message>
        <source>%1 does not hold the entry it was made for</source>
        <comment>nc</comment>
        <translation>%1 nie zawiera wpisu, dla którego został utworzony</translation>
    </message>
    <message>
        <source>its packed data is damaged</source>
        <comment>nc</comment>
        <translation>jego spakowane dane są uszkodzone</translation>
    </message>
    <message>
        <source>its CRC-32 checksum does not match</source>
        <comment>nc</comment>
        <translation>jego suma kontrolna CRC-32 się nie zgadza</translation>
    </message>
    <message>
        <source>line %1: elements are nested more than %2 deep</source>
        <comment>nc</comment>
        <translation>wiersz %1: elementy są zagnieżdżone głębiej niż na %2 poziomów</translation>
    </message>
    <message>
        <source>it names more than %1 files</source>
        <comment>nc</comment>
        <translation>wymienia więcej niż %1 plików</translation>
    </message>
    <message>
        <source>The server's answer cannot be read: %1</source>
        <comment>nc</comment>
        <translation>Nie można odczytać odpowiedzi serwera: %1</translation>
    </message>
    <message>
        <source>Host %1 not found</source>
        <comment>nc</comment>
        <translation>Nie znaleziono hosta %1</translation>
    </message>
    <message>
        <source>Connection refused</source>
        <comment>nc</comment>
        <translation>Połączenie odrzucone</translation>
    </message>
    <message>
        <source>Connection closed</source>
        <comment>nc</comment>
        <translation>Połączenie zostało zamknięte</translation>
    </message>
    <message>
        <source>its header is larger than 64 KiB</source>
        <comment>nc</comment>
        <translation>jej nagłówek jest większy niż 64 KiB</translation>
    </message>
    <message>
        <source>its status line is not HTTP/1.x</source>
        <comment>nc</comment>
        <translation>jej wiersz statusu nie jest w formacie HTTP/1.x</translation>
    </message>
    <message>
        <source>the server switched to another protocol</source>
        <comment>nc</comment>
        <translation>serwer przełączył się na inny protokół</translation>
    </message>
    <message>
        <source>a header line is malformed</source>
        <comment>nc</comment>
        <translation>jeden z wierszy nagłówka jest nieprawidłowy</translation>
    </message>
    <message>
        <source>its Content-Length is not one number</source>
        <comment>nc</comment>
        <translation>jej nagłówek Content-Length nie jest jedną liczbą</translation>
    </message>
    <message>
        <source>a chunk of its body is malformed</source>
        <comment>nc</comment>
        <translation>jeden z fragmentów jej treści jest nieprawidłowy</translation>
    </message>
    <message>
        <source>Operation canceled</source>
        <comment>nc</comment>
        <translation>Operacja anulowana</translation>
    </message>
    <message>
        <source>%1 could not be rebuilt: the result is not the content that the publisher's index names</source>
        <comment>nc</comment>
        <translation>Nie udało się odtworzyć %1: wynik nie jest zawartością wskazaną w indeksie wydawcy</translation>
    </message>
    <message>
        <source>The patch for %1 does not apply to %2</source>
        <comment>nc</comment>
        <translation>Łatki dla %1 nie można zastosować do %2</translation>
    </message>
    <message>
        <source>it is not an entry index</source>
        <comment>nc</comment>
        <translation>nie jest indeksem wpisów</translation>
    </message>
    <message>
        <source>its format %1 is not known to this updater</source>
        <comment>nc</comment>
        <translation>jego format %1 jest nieznany tej aktualizacji</translation>
    </message>
    <message>
        <source>line %1: expected &quot;%2&quot;</source>
        <comment>nc</comment>
        <translation>wiersz %1: oczekiwano &quot;%2&quot;</translation>
    </message>
    <message>
        <source>line %1: malformed &quot;%2&quot;</source>
        <comment>nc</comment>
        <translation>wiersz %1: błędny &quot;%2&quot;</translation>
    </message>
    <message>
        <source>line %1: the data of &quot;%2&quot; lies outside the package or overlaps the entry before</source>
        <comment>nc</comment>
        <translation>wiersz %1: dane &quot;%2&quot; leżą poza pakietem lub nachodzą na poprzedni wpis</translation>
    </message>
    <message>
        <source>line %1: &quot;%2&quot; is listed twice</source>
        <comment>nc</comment>
        <translation>wiersz %1: &quot;%2&quot; występuje dwukrotnie</translation>
    </message>
    <message>
        <source>it lists more than %1 entries</source>
        <comment>nc</comment>
        <translation>wymienia więcej niż %1 wpisów</translation>
    </message>
    <message>
        <source>line %1: the patch for &quot;%2&quot; names no entry of the index, lies outside the patch file or exceeds the size for patches</source>
        <comment>nc</comment>
        <translation>wiersz %1: łatka dla &quot;%2&quot; nie wskazuje wpisu indeksu, leży poza plikiem łatek lub przekracza rozmiar dozwolony dla łatek</translation>
    </message>
    <message>
        <source>it breaks off before its last line &quot;end&quot;</source>
        <comment>nc</comment>
        <translation>urywa się przed ostatnim wierszem &quot;end&quot;</translation>
    </message>
    <message>
        <source>it goes on after its last line &quot;end&quot;</source>
        <comment>nc</comment>
        <translation>ciągnie się dalej po ostatnim wierszu &quot;end&quot;</translation>
    </message>
    <message>
        <source>The entry index of package %1 cannot be read: %2</source>
        <comment>nc</comment>
        <translation>Nie można odczytać indeksu wpisów pakietu %1: %2</translation>
    </message>
    <message>
        <source>The entry index of package %1 describes %2, not %3</source>
        <comment>nc</comment>
        <translation>Indeks wpisów pakietu %1 opisuje %2, a nie %3</translation>
    </message>
    <message>
        <source>The entry index of package %1 is not signed</source>
        <comment>nc</comment>
        <translation>Indeks wpisów pakietu %1 nie jest podpisany</translation>
    </message>
    <message>
        <source>The entry index of package %1 is not signed by the publisher: it was signed with the unknown key %2</source>
        <comment>nc</comment>
        <translation>Indeks wpisów pakietu %1 nie jest podpisany przez wydawcę: podpisano go nieznanym kluczem %2</translation>
    </message>
    <message>
        <source>The entry index of package %1 does not match its signature</source>
        <comment>nc</comment>
        <translation>Indeks wpisów pakietu %1 nie zgadza się ze swoim podpisem</translation>
    </message>
    <message>
        <source>The entry index of package %1 was signed for another package: &quot;%2&quot;</source>
        <comment>nc</comment>
        <translation>Indeks wpisów pakietu %1 podpisano dla innego pakietu: &quot;%2&quot;</translation>
    </message>
    <message>
        <source>no display is set (neither DISPLAY nor WAYLAND_DISPLAY)</source>
        <comment>nc</comment>
        <translation>nie ustawiono ekranu (ani DISPLAY, ani WAYLAND_DISPLAY)</translation>
    </message>
    <message>
        <source>the display %1 cannot be opened</source>
        <comment>nc</comment>
        <translation>nie można otworzyć ekranu %1</translation>
    </message>
    <message>
        <source>cannot show the update windows: %1. Start it with -headless to update without windows.</source>
        <comment>nc</comment>
        <translation>nie można pokazać okien aktualizacji: %1. Uruchom z opcją -headless, aby zaktualizować bez okien.</translation>
    </message>
    <message>
        <source>unknown arguments, ignored: %1</source>
        <comment>nc</comment>
        <translation>pominięto nieznane argumenty: %1</translation>
    </message>
    <message>
        <source>The Velk client itself cannot be updated from here, because this updater was not started by the client and does not know where the client is installed. Please check for updates from the Velk client.</source>
        <comment>nc</comment>
        <translation>Samego komunikatora Velk nie można stąd zaktualizować, ponieważ ten program aktualizujący nie został uruchomiony przez komunikator i nie wie, gdzie komunikator jest zainstalowany. Sprawdź aktualizacje z poziomu komunikatora Velk.</translation>
    </message>
    <message>
        <source>Undoing the update…</source>
        <comment>nc</comment>
        <translation>Cofanie aktualizacji…</translation>
    </message>
    <message>
        <source>Installing %1…</source>
        <comment>nc</comment>
        <translation>Instalowanie: %1…</translation>
    </message>
    <message>
        <source>%1, paused</source>
        <comment>nc</comment>
        <translation>%1, wstrzymano</translation>
    </message>
    <message>
        <source>%1 is downloaded whole: %2</source>
        <comment>nc</comment>
        <translation>%1 jest pobierany w całości: %2</translation>
    </message>
    <message>
        <source>%1 of %2, paused</source>
        <comment>nc</comment>
        <translation>%1 z %2, wstrzymano</translation>
    </message>
    <message>
        <source>it is larger than %1</source>
        <comment>nc</comment>
        <translation>jest większa niż %1</translation>
    </message>
    <message>
        <source>The signature of package %1 cannot be read: %2 is larger than %3</source>
        <comment>nc</comment>
        <translation>Nie można odczytać podpisu pakietu %1: %2 jest większy niż %3</translation>
    </message>
    <message>
        <source>Offered: %1 %2</source>
        <comment>nc</comment>
        <translation>Dostępne: %1 %2</translation>
    </message>
    <message>
        <source> (installed %1)</source>
        <comment>nc</comment>
        <translation> (zainstalowano %1)</translation>
    </message>
    <message>
        <source>Downloading %1</source>
        <comment>nc</comment>
        <translation>Pobieranie %1</translation>
    </message>
    <message>
        <source>Download: %1%</source>
        <comment>nc</comment>
        <translation>Pobieranie: %1%</translation>
    </message>
    <message>
        <source>Connection lost (%1), resuming %2: try %3 of %4</source>
        <comment>nc</comment>
        <translation>Utracono połączenie (%1), wznawianie %2: próba %3 z %4</translation>
    </message>
    <message>
        <source>Download complete</source>
        <comment>nc</comment>
        <translation>Pobieranie zakończone</translation>
    </message>
    <message>
        <source>Verified %1: signed by the publisher</source>
        <comment>nc</comment>
        <translation>Sprawdzono %1: podpisany przez wydawcę</translation>
    </message>
    <message>
        <source>Installing %1</source>
        <comment>nc</comment>
        <translation>Instalowanie %1</translation>
    </message>
    <message>
        <source>Install: %1%</source>
        <comment>nc</comment>
        <translation>Instalacja: %1%</translation>
    </message>
    <message>
        <source>Installation failed; the rollback failed too</source>
        <comment>nc</comment>
        <translation>Aktualizacja nie powiodła się; cofnięcie zmian również się nie powiodło</translation>
    </message>
    <message>
        <source>Installation stopped by a signal and rolled back</source>
        <comment>nc</comment>
        <translation>Instalację przerwał sygnał; zmiany zostały cofnięte</translation>
    </message>
    <message>
        <source>Installation failed and was rolled back</source>
        <comment>nc</comment>
        <translation>Aktualizacja nie powiodła się; zmiany zostały cofnięte</translation>
    </message>
    <message>
        <source>Installation complete</source>
        <comment>nc</comment>
        <translation>Aktualizacje zainstalowane pomyślnie</translation>
    </message>
    <message>
        <source>  --history            print the record of past updates and exit</source>
        <comment>nc</comment>
        <translation>  --history            wyświetla zapis dawnych aktualizacji i kończy działanie</translation>
    </message>
    <message>
        <source>No update has been recorded yet.</source>
        <comment>nc</comment>
        <translation>Nie zapisano jeszcze żadnej aktualizacji.</translation>
    </message>
    <message>
        <source>No record of past updates is kept: neither XDG_STATE_HOME nor HOME is an absolute path.</source>
        <comment>nc</comment>
        <translation>Zapis dawnych aktualizacji nie jest prowadzony: ani XDG_STATE_HOME, ani HOME nie jest ścieżką bezwzględną.</translation>
    </message>
    <message>
        <source>Past updates are recorded in %1; the logs of the last %2 runs are in %3.</source>
        <comment>nc</comment>
        <translation>Dawne aktualizacje są zapisywane w %1; dzienniki ostatnich %2 uruchomień są w %3.</translation>
    </message>
    <message>
        <source>The download of the package %1 was cut short: %2 of %3 arrived.</source>
        <comment>nc</comment>
        <translation>Pobieranie pakietu %1 zostało przerwane: dotarło %2 z %3.</translation>
    </message>
    <message>
        <source>%1 of %2 arrived</source>
        <comment>nc</comment>
        <translation>dotarło %1 z %2</translation>
    </message>
    <message>
        <source>the server moved it to &quot;%1&quot;, which is not an http or https address</source>
        <comment>nc</comment>
        <translation>serwer przeniósł go pod adres „%1”, który nie jest adresem http ani https</translation>
    </message>
    <message>
        <source>the server moved it from https to the unprotected address %1</source>
        <comment>nc</comment>
        <translation>serwer przeniósł go z https pod niechroniony adres %1</translation>
    </message>
    <message>
        <source>the server moved it more than %1 times</source>
        <comment>nc</comment>
        <translation>serwer przenosił go więcej niż %1 razy</translation>
    </message>
    <message>
        <source>the proxy did not accept the credentials (answer %1)</source>
        <comment>nc</comment>
        <translation>serwer proxy nie przyjął danych logowania (odpowiedź %1)</translation>
    </message>
    <message>
        <source>The package %1 cannot be saved in %2: the server did not say how large it is, and after %3 only %4 are free there; the download stops so that %5 stay free for the rest of the system.</source>
        <comment>nc</comment>
        <translation>Nie można zapisać pakietu %1 w %2: serwer nie podał jego rozmiaru, a po pobraniu %3 wolne jest tam tylko %4; pobieranie zostaje przerwane, aby %5 pozostało wolne dla reszty systemu.</translation>
    </message>
    <message>
        <source>the server's answer is not HTTP</source>
        <comment>nc</comment>
        <translation>odpowiedź serwera nie jest odpowiedzią HTTP</translation>
    </message>
    <message>
        <source>the server sent a header line without a name</source>
        <comment>nc</comment>
        <translation>serwer przysłał wiersz nagłówka bez nazwy</translation>
    </message>
    <message>
        <source>the server sent the length &quot;%1&quot;, which is not one number</source>
        <comment>nc</comment>
        <translation>serwer przysłał długość „%1”, która nie jest jedną liczbą</translation>
    </message>
    <message>
        <source>the connection closed before the answer's headers ended</source>
        <comment>nc</comment>
        <translation>połączenie zostało zamknięte przed końcem nagłówków odpowiedzi</translation>
    </message>
    <message>
        <source>it holds a document type declaration (DTD), which an update answer never needs</source>
        <comment>nc</comment>
        <translation>zawiera deklarację typu dokumentu (DTD), której odpowiedź o aktualizacje nigdy nie potrzebuje</translation>
    </message>
    <message>
        <source>it refers to the undeclared entity &quot;%1&quot;</source>
        <comment>nc</comment>
        <translation>odwołuje się do niezadeklarowanej encji „%1”</translation>
    </message>
    <message>
        <source>its elements are nested more than %1 deep</source>
        <comment>nc</comment>
        <translation>jej elementy są zagnieżdżone głębiej niż na %1 poziomów</translation>
    </message>
    <message>
        <source>it holds more than %1 requests</source>
        <comment>nc</comment>
        <translation>zawiera więcej niż %1 żądań</translation>
    </message>
    <message>
        <source>the attribute %1 of the element %2 is longer than %3 characters</source>
        <comment>nc</comment>
        <translation>atrybut %1 elementu %2 jest dłuższy niż %3 znaków</translation>
    </message>
    <message>
        <source>the text of the element %1 is longer than %2 characters</source>
        <comment>nc</comment>
        <translation>tekst elementu %1 jest dłuższy niż %2 znaków</translation>
    </message>
    <message>
        <source>it is not well-formed XML at byte %1: a zero character</source>
        <comment>nc</comment>
        <translation>nie jest poprawnym XML-em w bajcie %1: znak zerowy</translation>
    </message>
    <message>
        <source>it is not well-formed XML at byte %1: %2</source>
        <comment>nc</comment>
        <translation>nie jest poprawnym XML-em w bajcie %1: %2</translation>
    </message>
    <message>
        <source>the offer of %1 holds a control or bidirectional character in its %2</source>
        <comment>nc</comment>
        <translation>oferta %1 zawiera znak sterujący lub znak sterujący kierunkiem tekstu w polu %2</translation>
    </message>
    <message>
        <source>The update server %1 sent an answer that cannot be used: %2.</source>
        <comment>nc</comment>
        <translation>Serwer aktualizacji %1 przysłał odpowiedź, której nie można użyć: %2.</translation>
    </message>
    <message>
        <source>it is not well-formed XML at line %1, column %2: %3</source>
        <comment>nc</comment>
        <translation>nie jest poprawnym XML-em w wierszu %1, kolumnie %2: %3</translation>
    </message>
    <message>
        <source>the desktop's proxy settings</source>
        <comment>nc</comment>
        <translation>ustawienia serwera proxy pulpitu</translation>
    </message>
    <message>
        <source>it holds more than %1 elements and attributes</source>
        <comment>nc</comment>
        <translation>zawiera więcej niż %1 elementów i atrybutów</translation>
    </message>
    <message>
        <source>The administrator's part of the update (%1) could not be started: %2</source>
        <comment>nc</comment>
        <translation>Nie można uruchomić części aktualizacji wykonywanej przez administratora (%1): %2</translation>
    </message>
    <message>
        <source>The administrator's password dialog was cancelled, so Velk was not updated.</source>
        <comment>nc</comment>
        <translation>Okno hasła administratora zostało zamknięte, więc komunikator Velk nie został zaktualizowany.</translation>
    </message>
    <message>
        <source>The administrator's password was refused (or this user may not update Velk for all users), so Velk was not updated.</source>
        <comment>nc</comment>
        <translation>Hasło administratora zostało odrzucone (albo ten użytkownik nie może aktualizować komunikatora Velk dla wszystkich użytkowników), więc komunikator Velk nie został zaktualizowany.</translation>
    </message>
    <message>
        <source>Velk is installed for all users, and no administrator can be asked for the password: polkit's authority does not answer on the system bus (%1). Ask an administrator to start polkit or to run the updater as root.</source>
        <comment>nc</comment>
        <translation>Komunikator Velk jest zainstalowany dla wszystkich użytkowników i nie można poprosić administratora o hasło: usługa uprawnień polkit nie odpowiada na magistrali systemowej (%1). Poproś administratora o uruchomienie polkit albo o uruchomienie aktualizatora jako root.</translation>
    </message>
    <message>
        <source>The connection is metered: the download counts against its data.</source>
        <comment>nc</comment>
        <translation>Połączenie jest taryfowane: pobieranie zużywa jego limit danych.</translation>
    </message>
    <message>
        <source>The connection is metered, so the update is not downloaded now; it is offered again on a connection that is not metered. Start the updater without -q to download it anyway.</source>
        <comment>nc</comment>
        <translation>Połączenie jest taryfowane, więc aktualizacja nie zostanie teraz pobrana; zostanie zaproponowana ponownie przy połączeniu nietaryfowanym. Uruchom aktualizator bez -q, aby pobrać ją mimo to.</translation>
    </message>
    <message>
        <source>Velk was updated</source>
        <comment>nc</comment>
        <translation>Komunikator Velk został zaktualizowany</translation>
    </message>
    <message>
        <source>The update of Velk failed</source>
        <comment>nc</comment>
        <translation>Aktualizacja komunikatora Velk nie powiodła się</translation>
    </message>
    <message>
        <source>Installed: %1. Restart Velk to use the new version.</source>
        <comment>nc</comment>
        <translation>Zainstalowano: %1. Uruchom ponownie komunikator Velk, aby używać nowej wersji.</translation>
    </message>
    <message>
        <source>The details are in the update window.</source>
        <comment>nc</comment>
        <translation>Szczegóły są w oknie aktualizacji.</translation>
    </message>
    <message>
        <source>The details are in the update window and in %1 (velk-updater --history).</source>
        <comment>nc</comment>
        <translation>Szczegóły są w oknie aktualizacji i w %1 (velk-updater --history).</translation>
    </message>
    <message>
        <source>The administrator's part of the update did not start (%1 ended with status %2).</source>
        <comment>nc</comment>
        <translation>Część aktualizacji wykonywana przez administratora nie rozpoczęła się (%1 zakończył się ze stanem %2).</translation>
    </message>
    <message>
        <source>The administrator's part of the update refused to install: %1</source>
        <comment>nc</comment>
        <translation>Część aktualizacji wykonywana przez administratora odmówiła instalacji: %1</translation>
    </message>
    <message>
        <source>The administrator's part of the update ended without a result (status %1); an interrupted installation is undone by its next run.</source>
        <comment>nc</comment>
        <translation>Część aktualizacji wykonywana przez administratora zakończyła się bez wyniku (stan %1); przerwana instalacja zostanie cofnięta przy jej następnym uruchomieniu.</translation>
    </message>
    <message>
        <source>Velk is installed for all users; updating it needs an administrator's password.</source>
        <comment>nc</comment>
        <translation>Komunikator Velk jest zainstalowany dla wszystkich użytkowników; jego aktualizacja wymaga hasła administratora.</translation>
    </message>
    <message>
        <source>Velk is installed for all users, and the administrator's password cannot be asked for: pkexec (polkit) is not installed. Ask an administrator to run the updater as root.</source>
        <comment>nc</comment>
        <translation>Komunikator Velk jest zainstalowany dla wszystkich użytkowników, a nie można poprosić o hasło administratora: pkexec (polkit) nie jest zainstalowany. Poproś administratora o uruchomienie aktualizacji jako root.</translation>
    </message>
    <message>
        <source>Velk is installed for all users, and the administrator's password cannot be asked for: there is neither a display nor a terminal for the password prompt. Ask an administrator to run the updater as root.</source>
        <comment>nc</comment>
        <translation>Komunikator Velk jest zainstalowany dla wszystkich użytkowników, a nie można poprosić o hasło administratora: nie ma ani ekranu, ani terminala dla pytania o hasło. Poproś administratora o uruchomienie aktualizacji jako root.</translation>
    </message>
    <message>
        <source>Velk is installed for all users, and the administrator's password cannot be asked for: there is no display for the password prompt.</source>
        <comment>nc</comment>
        <translation>Komunikator Velk jest zainstalowany dla wszystkich użytkowników, a nie można poprosić o hasło administratora: nie ma ekranu dla pytania o hasło.</translation>
    </message>
    <message>
        <source>Velk in %1 was installed by another user (%2); only that user can update it.</source>
        <comment>nc</comment>
        <translation>Komunikator Velk w %1 został zainstalowany przez innego użytkownika (%2); tylko ten użytkownik może go zaktualizować.</translation>
    </message>
    <message>
        <source>An interrupted update of Velk in %1 must be finished by an administrator: start the updater as root (for example with sudo), which undoes it.</source>
        <comment>nc</comment>
        <translation>Przerwaną aktualizację komunikatora Velk w %1 musi dokończyć administrator: uruchom aktualizację jako root (na przykład przez sudo), a zostanie ona cofnięta.</translation>
    </message>
    <message>
        <source>%1 is a symbolic link</source>
        <comment>nc</comment>
        <translation>%1 jest dowiązaniem symbolicznym</translation>
    </message>
    <message>
        <source>%1 leads through a symbolic link</source>
        <comment>nc</comment>
        <translation>%1 prowadzi przez dowiązanie symboliczne</translation>
    </message>
    <message>
        <source>%1 is not a regular file</source>
        <comment>nc</comment>
        <translation>%1 nie jest zwykłym plikiem</translation>
    </message>
    <message>
        <source>%1 is larger than %2 bytes</source>
        <comment>nc</comment>
        <translation>%1 jest większy niż %2 bajtów</translation>
    </message>
    <message>
        <source>The privileged mode of the updater must run as root.</source>
        <comment>nc</comment>
        <translation>Tryb uprzywilejowany aktualizacji musi działać jako root.</translation>
    </message>
    <message>
        <source>The updater itself can be changed by others than root: %1</source>
        <comment>nc</comment>
        <translation>Sam program aktualizacji może zostać zmieniony przez kogoś innego niż root: %1</translation>
    </message>
    <message>
        <source>%1 is not the installation this updater belongs to (%2).</source>
        <comment>nc</comment>
        <translation>%1 nie jest instalacją, do której należy ten program aktualizacji (%2).</translation>
    </message>
    <message>
        <source>The installation can be changed by others than root: %1</source>
        <comment>nc</comment>
        <translation>Instalacja może zostać zmieniona przez kogoś innego niż root: %1</translation>
    </message>
    <message>
        <source>The installation holds no publisher key file %1; root installs no package it cannot verify.</source>
        <comment>nc</comment>
        <translation>W instalacji nie ma pliku klucza wydawcy %1; root nie instaluje pakietów, których nie może zweryfikować.</translation>
    </message>
    <message>
        <source>The publisher key file cannot be trusted: %1</source>
        <comment>nc</comment>
        <translation>Plikowi klucza wydawcy nie można ufać: %1</translation>
    </message>
    <message>
        <source>The fix script cannot be trusted: %1</source>
        <comment>nc</comment>
        <translation>Skryptowi naprawczemu nie można ufać: %1</translation>
    </message>
    <message>
        <source>The journal directory %1 cannot be trusted: %2</source>
        <comment>nc</comment>
        <translation>Katalogowi dziennika %1 nie można ufać: %2</translation>
    </message>
    <message>
        <source>not a directory</source>
        <comment>nc</comment>
        <translation>to nie jest katalog</translation>
    </message>
    <message>
        <source>The journal %1 cannot be trusted: %2</source>
        <comment>nc</comment>
        <translation>Dziennikowi %1 nie można ufać: %2</translation>
    </message>
    <message>
        <source>The record of installed versions %1 cannot be trusted: %2</source>
        <comment>nc</comment>
        <translation>Zapisowi zainstalowanych wersji %1 nie można ufać: %2</translation>
    </message>
    <message>
        <source>it is larger than %1 bytes</source>
        <comment>nc</comment>
        <translation>jest większy niż %1 bajtów</translation>
    </message>
    <message>
        <source>line %1 cannot be read</source>
        <comment>nc</comment>
        <translation>nie można odczytać wiersza %1</translation>
    </message>
    <message>
        <source>Package %1 cannot be taken: %2</source>
        <comment>nc</comment>
        <translation>Nie można przyjąć pakietu %1: %2</translation>
    </message>
    <message>
        <source>Package %1 is not the one that was verified: it changed after the check.</source>
        <comment>nc</comment>
        <translation>Pakiet %1 nie jest tym, który został zweryfikowany: zmienił się po sprawdzeniu.</translation>
    </message>
    <message>
        <source>%1 belongs to root, not to the user who downloaded it</source>
        <comment>nc</comment>
        <translation>%1 należy do roota, a nie do użytkownika, który go pobrał</translation>
    </message>
    <message>
        <source>%1 belongs to user %2, not to the user who asked for the update</source>
        <comment>nc</comment>
        <translation>%1 należy do użytkownika %2, a nie do użytkownika, który poprosił o aktualizację</translation>
    </message>
    <message>
        <source>The signature of package %1 cannot be taken: %2</source>
        <comment>nc</comment>
        <translation>Nie można przyjąć podpisu pakietu %1: %2</translation>
    </message>
    <message>
        <source>%1 is not an absolute path</source>
        <comment>nc</comment>
        <translation>%1 nie jest ścieżką bezwzględną</translation>
    </message>
    <message>
        <source>%1 belongs to user %2, not to root</source>
        <comment>nc</comment>
        <translation>%1 należy do użytkownika %2, a nie do roota</translation>
    </message>
    <message>
        <source>%1 can be written by others than root (mode %2)</source>
        <comment>nc</comment>
        <translation>%1 może być zapisywany przez kogoś innego niż root (uprawnienia %2)</translation>
    </message>
    <message>
        <source>The privileged mode refuses its command line: %1</source>
        <comment>nc</comment>
        <translation>Tryb uprzywilejowany odrzuca swój wiersz poleceń: %1</translation>
    </message>
    <message>
        <source>Cannot create a private directory in %1 (%2)</source>
        <comment>nc</comment>
        <translation>Nie można utworzyć prywatnego katalogu w %1 (%2)</translation>
    </message>
    <message>
        <source>Velk is installed for all users, and only the updater in %1 can update it; this one lies in %2.</source>
        <comment>nc</comment>
        <translation>Komunikator Velk jest zainstalowany dla wszystkich użytkowników i tylko program aktualizacji w %1 może go zaktualizować; ten znajduje się w %2.</translation>
    </message>
    <message>
        <source>cannot read %1: %2</source>
        <comment>nc</comment>
        <translation>nie można odczytać %1: %2</translation>
    </message>
    <message>
        <source>%1 changed after it was planned as the content of %2</source>
        <comment>nc</comment>
        <translation>%1 zmienił się po tym, jak zaplanowano go jako zawartość %2</translation>
    </message>
    <message>
        <source>%1 changed while it was copied</source>
        <comment>nc</comment>
        <translation>%1 zmienił się podczas kopiowania</translation>
    </message>
    <message>
        <source>cannot create %1</source>
        <comment>nc</comment>
        <translation>nie można utworzyć %1</translation>
    </message>
    <message>
        <source>the entry index is larger than %1 bytes</source>
        <comment>nc</comment>
        <translation>indeks wpisów jest większy niż %1 bajtów</translation>
    </message>
    <message>
        <source>the entry index's signature is larger than %1 bytes</source>
        <comment>nc</comment>
        <translation>podpis indeksu wpisów jest większy niż %1 bajtów</translation>
    </message>
    <message>
        <source>the entry index cannot be fetched: %1</source>
        <comment>nc</comment>
        <translation>nie można pobrać indeksu wpisów: %1</translation>
    </message>
    <message>
        <source>the entry index's signature cannot be fetched: %1</source>
        <comment>nc</comment>
        <translation>nie można pobrać podpisu indeksu wpisów: %1</translation>
    </message>
    <message>
        <source>the server has no entry index (%1 %2)</source>
        <comment>nc</comment>
        <translation>serwer nie ma indeksu wpisów (%1 %2)</translation>
    </message>
    <message>
        <source>the server has no signature of the entry index (%1 %2)</source>
        <comment>nc</comment>
        <translation>serwer nie ma podpisu indeksu wpisów (%1 %2)</translation>
    </message>
    <message>
        <source>the entry index cannot be used: %1</source>
        <comment>nc</comment>
        <translation>nie można użyć indeksu wpisów: %1</translation>
    </message>
    <message>
        <source>the package is larger than %1 bytes</source>
        <comment>nc</comment>
        <translation>pakiet jest większy niż %1 bajtów</translation>
    </message>
    <message>
        <source>the entry index names &quot;%1&quot;, which leads out of the package</source>
        <comment>nc</comment>
        <translation>indeks wpisów wskazuje „%1”, co prowadzi poza pakiet</translation>
    </message>
    <message>
        <source>the entry index names %1 twice</source>
        <comment>nc</comment>
        <translation>indeks wpisów wskazuje %1 dwukrotnie</translation>
    </message>
    <message>
        <source>the entry index names no manifest %1</source>
        <comment>nc</comment>
        <translation>indeks wpisów nie wskazuje manifestu %1</translation>
    </message>
    <message>
        <source>the entry index does not describe a package's layout</source>
        <comment>nc</comment>
        <translation>indeks wpisów nie opisuje układu pakietu</translation>
    </message>
    <message>
        <source>cannot write %1: %2</source>
        <comment>nc</comment>
        <translation>nie można zapisać %1: %2</translation>
    </message>
    <message>
        <source>the package is smaller than its parts would be to fetch</source>
        <comment>nc</comment>
        <translation>pakiet jest mniejszy niż jego części do pobrania</translation>
    </message>
    <message>
        <source>fetching byte ranges of %1 failed: %2</source>
        <comment>nc</comment>
        <translation>pobieranie zakresów bajtów %1 nie powiodło się: %2</translation>
    </message>
    <message>
        <source>cannot read %1</source>
        <comment>nc</comment>
        <translation>nie można odczytać %1</translation>
    </message>
    <message>
        <source>the package's directory is not the one its entry index names</source>
        <comment>nc</comment>
        <translation>katalog pakietu nie jest tym, który wskazuje jego indeks wpisów</translation>
    </message>
    <message>
        <source>the package's directory cannot be used: %1</source>
        <comment>nc</comment>
        <translation>nie można użyć katalogu pakietu: %1</translation>
    </message>
    <message>
        <source>the package's directory does not hold %1, which the index names</source>
        <comment>nc</comment>
        <translation>katalog pakietu nie zawiera %1, które wskazuje indeks</translation>
    </message>
    <message>
        <source>the package's directory holds entries the index does not name</source>
        <comment>nc</comment>
        <translation>katalog pakietu zawiera wpisy, których indeks nie wskazuje</translation>
    </message>
    <message>
        <source>the manifest cannot be rebuilt: %1</source>
        <comment>nc</comment>
        <translation>nie można odtworzyć manifestu: %1</translation>
    </message>
    <message>
        <source>the manifest cannot be read: %1</source>
        <comment>nc</comment>
        <translation>nie można odczytać manifestu: %1</translation>
    </message>
    <message>
        <source>its changed parts (%1 bytes) are not smaller than the package</source>
        <comment>nc</comment>
        <translation>jego zmienione części (%1 bajtów) nie są mniejsze niż pakiet</translation>
    </message>
    <message>
        <source>cannot read the fetched ranges in %1</source>
        <comment>nc</comment>
        <translation>nie można odczytać pobranych zakresów w %1</translation>
    </message>
    <message>
        <source>cannot read the patch of %1</source>
        <comment>nc</comment>
        <translation>nie można odczytać łatki dla %1</translation>
    </message>
    <message>
        <source>cannot rename %1 to %2</source>
        <comment>nc</comment>
        <translation>nie można zmienić nazwy %1 na %2</translation>
    </message>
    <message>
        <source>the server answered a range request with the whole file</source>
        <comment>nc</comment>
        <translation>serwer odpowiedział na żądanie zakresu całym plikiem</translation>
    </message>
    <message>
        <source>the server answered %1 %2 to a range request</source>
        <comment>nc</comment>
        <translation>serwer odpowiedział %1 %2 na żądanie zakresu</translation>
    </message>
    <message>
        <source>a multipart answer without a usable boundary</source>
        <comment>nc</comment>
        <translation>odpowiedź wieloczęściowa bez użytecznego ogranicznika</translation>
    </message>
    <message>
        <source>a partial answer without a usable Content-Range</source>
        <comment>nc</comment>
        <translation>odpowiedź częściowa bez użytecznego nagłówka Content-Range</translation>
    </message>
    <message>
        <source>the answer goes on beyond the asked ranges</source>
        <comment>nc</comment>
        <translation>odpowiedź ciągnie się poza żądane zakresy</translation>
    </message>
    <message>
        <source>more bytes than the range asked for</source>
        <comment>nc</comment>
        <translation>więcej bajtów, niż obejmuje żądany zakres</translation>
    </message>
    <message>
        <source>the answer ended before the asked ranges did</source>
        <comment>nc</comment>
        <translation>odpowiedź skończyła się przed końcem żądanych zakresów</translation>
    </message>
    <message>
        <source>the server left out bytes %1-%2, which were asked for</source>
        <comment>nc</comment>
        <translation>serwer pominął żądane bajty %1-%2</translation>
    </message>
    <message>
        <source>the server's file is %1 bytes long, not %2</source>
        <comment>nc</comment>
        <translation>plik na serwerze ma %1 bajtów, a nie %2</translation>
    </message>
    <message>
        <source>the server sent bytes %1-%2, which were not asked for</source>
        <comment>nc</comment>
        <translation>serwer wysłał bajty %1-%2, o które nie proszono</translation>
    </message>
    <message>
        <source>a multipart answer without its delimiter</source>
        <comment>nc</comment>
        <translation>odpowiedź wieloczęściowa bez swojego ogranicznika</translation>
    </message>
    <message>
        <source>a part head of a multipart answer is too long</source>
        <comment>nc</comment>
        <translation>nagłówek części odpowiedzi wieloczęściowej jest za długi</translation>
    </message>
    <message>
        <source>a part of a multipart answer without its Content-Range</source>
        <comment>nc</comment>
        <translation>część odpowiedzi wieloczęściowej bez nagłówka Content-Range</translation>
    </message>
    <message>
        <source>a range beyond the end of the file was asked for</source>
        <comment>nc</comment>
        <translation>zażądano zakresu poza końcem pliku</translation>
    </message>
    <message>
        <source>no data arrived for %1 s</source>
        <comment>nc</comment>
        <translation>przez %1 s nie nadeszły żadne dane</translation>
    </message>
    <message>
        <source>%1 %2 is being released gradually; this installation is not in it yet</source>
        <comment>nc</comment>
        <translation>Wydanie %1 %2 trafia do instalacji stopniowo; ta instalacja jeszcze go nie otrzymała</translation>
    </message>
    <message>
        <source>not offered yet: released gradually</source>
        <comment>nc</comment>
        <translation>jeszcze nie zaproponowano: wydawane stopniowo</translation>
    </message>
    <message>
        <source>Important: %1 fixes a serious problem. Please install it now.</source>
        <comment>nc</comment>
        <translation>Ważne: %1 usuwa poważny problem. Zainstaluj tę aktualizację teraz.</translation>
    </message>
    <message>
        <source>A directory stands where the file %1 must go: move it away or remove it, then try again.</source>
        <comment>nc</comment>
        <translation>W miejscu, w którym musi się znaleźć plik %1, stoi katalog: przenieś go gdzie indziej lub usuń, a potem spróbuj ponownie.</translation>
    </message>
    <message>
        <source>A file stands at %1, where the update needs a directory: move it away or remove it, then try again.</source>
        <comment>nc</comment>
        <translation>W miejscu %1, w którym aktualizacja potrzebuje katalogu, stoi plik: przenieś go gdzie indziej lub usuń, a potem spróbuj ponownie.</translation>
    </message>
    <message>
        <source>You may not change %1: give your user write permission to it and to its directory (or update as the user who installed Velk), then try again.</source>
        <comment>nc</comment>
        <translation>Nie masz prawa zmieniać %1: nadaj swojemu użytkownikowi prawo zapisu do tego miejsca i do katalogu, w którym leży (albo zaktualizuj jako użytkownik, który zainstalował Velk), a potem spróbuj ponownie.</translation>
    </message>
    <message>
        <source>%1 is marked immutable: an administrator can lift the mark with &quot;chattr -i&quot;, then try again.</source>
        <comment>nc</comment>
        <translation>%1 ma oznaczenie niezmienności: administrator może je zdjąć poleceniem &quot;chattr -i&quot;, a potem spróbuj ponownie.</translation>
    </message>
    <message>
        <source>%1 lies on a file system that is mounted read-only: mount it for writing, then try again.</source>
        <comment>nc</comment>
        <translation>%1 leży w systemie plików zamontowanym tylko do odczytu: zamontuj go do zapisu, a potem spróbuj ponownie.</translation>
    </message>
    <message>
        <source>The disk that holds %1 is full: free some space on it, then try again.</source>
        <comment>nc</comment>
        <translation>Dysk, na którym leży %1, jest pełny: zwolnij na nim trochę miejsca, a potem spróbuj ponownie.</translation>
    </message>
    <message>
        <source>Your disk quota on the file system of %1 is used up: remove some of your files there, then try again.</source>
        <comment>nc</comment>
        <translation>Twój przydział miejsca w systemie plików, w którym leży %1, został wyczerpany: usuń tam część swoich plików, a potem spróbuj ponownie.</translation>
    </message>
    <message>
        <source>%1 is in use by the system (a file system may be mounted on it): unmount it, then try again.</source>
        <comment>nc</comment>
        <translation>%1 jest używany przez system (może być na nim zamontowany system plików): odmontuj go, a potem spróbuj ponownie.</translation>
    </message>
    <message>
        <source>%1 is a symbolic link that leads out of the installation: put the directory it stands for in its place, then try again.</source>
        <comment>nc</comment>
        <translation>%1 to dowiązanie symboliczne prowadzące poza instalację: postaw w jego miejscu katalog, na który wskazuje, a potem spróbuj ponownie.</translation>
    </message>
    <message>
        <source>%1 %2 is not offered: this version was skipped (velk-updater --clear-skips offers it again)</source>
        <comment>nc</comment>
        <translation>%1 %2 nie jest proponowana: tę wersję pominięto (velk-updater --clear-skips przywraca propozycję)</translation>
    </message>
    <message>
        <source>%1 %2 is not offered: it was put off for a day (an update check started without -q shows it)</source>
        <comment>nc</comment>
        <translation>%1 %2 nie jest proponowana: odłożono ją na dobę (sprawdzenie aktualizacji uruchomione bez -q ją pokaże)</translation>
    </message>
    <message>
        <source>Skip this version</source>
        <comment>nc</comment>
        <translation>Pomiń tę wersję</translation>
    </message>
    <message>
        <source>This version is not offered again; a newer one is. velk-updater --clear-skips undoes it.</source>
        <comment>nc</comment>
        <translation>Ta wersja nie będzie już proponowana, nowsza tak. velk-updater --clear-skips to odwołuje.</translation>
    </message>
    <message>
        <source>Remind me later</source>
        <comment>nc</comment>
        <translation>Przypomnij później</translation>
    </message>
    <message>
        <source>Automatic update checks do not offer it again for a day.</source>
        <comment>nc</comment>
        <translation>Automatyczne sprawdzanie aktualizacji nie zaproponuje jej przez dobę.</translation>
    </message>
    <message>
        <source>Your choice could not be kept: %1</source>
        <comment>nc</comment>
        <translation>Nie udało się zapamiętać wyboru: %1</translation>
    </message>
    <message>
        <source>  --undo-last          put back the version the last update replaced (with
                       -root DIR); that version is then skipped
  --clear-skips        offer again the versions skipped with &quot;Skip this
                       version&quot; or --undo-last, and those put off with
                       &quot;Remind me later&quot;, then exit</source>
        <comment>nc</comment>
        <translation>  --undo-last          przywraca wersję zastąpioną przez ostatnią aktualizację
                       (z -root KATALOG); ta wersja jest potem pomijana
  --clear-skips        ponownie proponuje wersje pominięte przyciskiem &quot;Pomiń
                       tę wersję&quot; lub przez --undo-last oraz te odłożone
                       przyciskiem &quot;Przypomnij później&quot;, po czym kończy</translation>
    </message>
    <message>
        <source>The skipped versions could not be forgotten: %1</source>
        <comment>nc</comment>
        <translation>Nie udało się usunąć pominiętych wersji: %1</translation>
    </message>
    <message>
        <source>Skipped and postponed updates of %1 will be offered again.</source>
        <comment>nc</comment>
        <translation>Pominięte i odłożone aktualizacje instalacji %1 będą znów proponowane.</translation>
    </message>
    <message>
        <source>Velk is installed for all users: only an administrator can undo its last update, with: sudo velk-updater -headless --undo-last -root %1</source>
        <comment>nc</comment>
        <translation>Velk jest zainstalowany dla wszystkich użytkowników: tylko administrator może cofnąć jego ostatnią aktualizację poleceniem: sudo velk-updater -headless --undo-last -root %1</translation>
    </message>
    <message>
        <source>only %1 MiB are free on its file system, less than the %2 MiB kept free</source>
        <comment>nc</comment>
        <translation>w jej systemie plików wolne jest tylko %1 MiB, mniej niż zachowywane wolne %2 MiB</translation>
    </message>
    <message>
        <source>Cannot keep %1 (%2)</source>
        <comment>nc</comment>
        <translation>Nie można zachować %1 (%2)</translation>
    </message>
    <message>
        <source>The update cannot be undone later: its backups are not kept (%1).</source>
        <comment>nc</comment>
        <translation>Tej aktualizacji nie będzie można później cofnąć: jej kopie zapasowe nie zostały zachowane (%1).</translation>
    </message>
    <message>
        <source>The last update cannot be undone: no installation was given with -root DIR.</source>
        <comment>nc</comment>
        <translation>Nie można cofnąć ostatniej aktualizacji: nie podano instalacji opcją -root KATALOG.</translation>
    </message>
    <message>
        <source>The last update cannot be undone: %1</source>
        <comment>nc</comment>
        <translation>Nie można cofnąć ostatniej aktualizacji: %1</translation>
    </message>
    <message>
        <source>No earlier version is kept in %1: the last update left none to go back to, or it has been undone already.</source>
        <comment>nc</comment>
        <translation>W %1 nie ma zachowanej wcześniejszej wersji: ostatnia aktualizacja nie pozostawiła wersji do przywrócenia albo została już cofnięta.</translation>
    </message>
    <message>
        <source>The last update cannot be undone: its record names %1, which is not part of this installation.</source>
        <comment>nc</comment>
        <translation>Nie można cofnąć ostatniej aktualizacji: jej zapis wskazuje %1, który nie należy do tej instalacji.</translation>
    </message>
    <message>
        <source>The last update cannot be undone: the kept copy %1 of %2 is missing.</source>
        <comment>nc</comment>
        <translation>Nie można cofnąć ostatniej aktualizacji: brakuje zachowanej kopii %1 pliku %2.</translation>
    </message>
    <message>
        <source>The undo was stopped by a signal (%1).</source>
        <comment>nc</comment>
        <translation>Cofanie przerwał sygnał (%1).</translation>
    </message>
    <message>
        <source>The last update could not be undone: %1</source>
        <comment>nc</comment>
        <translation>Nie udało się cofnąć ostatniej aktualizacji: %1</translation>
    </message>
    <message>
        <source>The installation is unchanged.</source>
        <comment>nc</comment>
        <translation>Instalacja pozostała bez zmian.</translation>
    </message>
    <message>
        <source>Not everything could be put back: %1. The journal and the backups are kept in %2 for the next start.</source>
        <comment>nc</comment>
        <translation>Nie wszystko udało się przywrócić: %1. Dziennik i kopie zapasowe pozostają w %2 do następnego uruchomienia.</translation>
    </message>
    <message>
        <source>%1 %2 is back in place of %3</source>
        <comment>nc</comment>
        <translation>%1 %2 wróciła w miejsce %3</translation>
    </message>
    <message>
        <source>%1 is back as it was before %2</source>
        <comment>nc</comment>
        <translation>%1 wróciła do stanu sprzed %2</translation>
    </message>
    <message>
        <source>The kept earlier version %1 cannot be trusted: %2</source>
        <comment>nc</comment>
        <translation>Zachowanej wcześniejszej wersji %1 nie można ufać: %2</translation>
    </message>
    <message>
        <source>The administrator's part of the update refused to undo the last update: %1</source>
        <comment>nc</comment>
        <translation>Część aktualizacji wykonywana przez administratora odmówiła cofnięcia ostatniej aktualizacji: %1</translation>
    </message>
    <message>
        <source>The last update was undone: %1. Please restart Velk instant messenger.</source>
        <comment>nc</comment>
        <translation>Ostatnia aktualizacja została cofnięta: %1. Uruchom ponownie komunikator Velk.</translation>
    </message>
    <message>
        <source>undone</source>
        <comment>nc</comment>
        <translation>cofnięta</translation>
    </message>
    <message>
        <source>undo refused, nothing changed</source>
        <comment>nc</comment>
        <translation>cofnięcie odrzucone, nic nie zmieniono</translation>
    </message>
    <message>
        <source>undo failed, rollback failed</source>
        <comment>nc</comment>
        <translation>cofnięcie nie powiodło się, przywracanie nie powiodło się</translation>
    </message>
    <message>
        <source>undo failed, rolled back</source>
        <comment>nc</comment>
        <translation>cofnięcie nie powiodło się, przywrócono stan sprzed niego</translation>
    </message>
</context>
<context>
    <name>Updater_Changelog_MainWindow</name>
    <message>
        <source>Update</source>
        <translation>Aktualizuj</translation>
    </message>
    <message>
        <source>Velk IM update</source>
        <translation>Aktualizacja komunikatora Velk</translation>
    </message>
    <message>
        <source>Velk instant messenger update is available. Do you wish to download it now?</source>
        <translation>Są dostępne aktualizacje dla komunikatora Velk. Czy chcesz pobrać je teraz?</translation>
    </message>
    <message>
        <source>Show changelog</source>
        <translation>Pokaż listę zmian</translation>
    </message>
    <message>
        <source>Download now</source>
        <translation>Pobierz teraz</translation>
    </message>
    <message>
        <source>Download later</source>
        <translation>Pobierz później</translation>
    </message>
</context>
<context>
    <name>Updater_Download_MainWindow</name>
    <message>
        <source>Update</source>
        <translation>Aktualizuj</translation>
    </message>
    <message>
        <source>Velk IM update</source>
        <translation>Aktualizacja komunikatora Velk</translation>
    </message>
    <message>
        <source>Downloading...</source>
        <translation>Pobieranie...</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Anuluj</translation>
    </message>
</context>
<context>
    <name>Updater_Install_MainWindow</name>
    <message>
        <source>Update</source>
        <translation>Aktualizuj</translation>
    </message>
    <message>
        <source>Velk IM update</source>
        <translation>Aktualizacja komunikatora Velk</translation>
    </message>
    <message>
        <source>Installing...</source>
        <translation>Instalacja...</translation>
    </message>
</context>
<context>
    <name>Updater_Summary_MainWindow</name>
    <message>
        <source>Update</source>
        <translation>Aktualizuj</translation>
    </message>
    <message>
        <source>Installation complete</source>
        <translation>Aktualizacje zainstalowane pomyślnie</translation>
    </message>
    <message>
        <source>To complete the update process please restart Velk instant messenger.</source>
        <translation>By zakończyć proces instalacji należy uruchomić ponownie komunikator.</translation>
    </message>
    <message>
        <source>View details</source>
        <translation>Pokaż szczegóły</translation>
    </message>
    <message>
        <source>Close</source>
        <translation>Zamknij</translation>
    </message>
</context>
<context>
    <name>VelkDownloadDialog</name>
    <message>
        <source>Update</source>
        <translation>Aktualizuj</translation>
    </message>
</context>
</TS>
